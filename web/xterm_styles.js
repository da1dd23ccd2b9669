// xterm.js writes its colours and cell sizes into <style> elements that it
// makes itself, and the page's policy (style-src 'self') refuses inline
// style elements. This gives xterm, and only the document it draws in, a
// stand-in for such an element: an inert <template> whose text goes into a
// constructed style sheet (the CSS object model, which the policy allows).
// Every other element is made as before.

export function constructedStyleElements(doc) {
  if (doc.quernStyles) return;
  doc.quernStyles = true;
  const create = doc.createElement.bind(doc);
  doc.createElement = (name, options) => (String(name).toLowerCase() === 'style' ? styleStandIn(doc, create) : create(name, options));
}

function styleStandIn(doc, create) {
  const el = create('template');
  const sheet = new doc.defaultView.CSSStyleSheet();
  let text = '';
  doc.adoptedStyleSheets = [...doc.adoptedStyleSheets, sheet];
  Object.defineProperty(el, 'textContent', {
    get: () => text,
    set: (value) => {
      text = String(value ?? '');
      sheet.replaceSync(text);
    },
  });
  const remove = el.remove.bind(el);
  el.remove = () => {
    doc.adoptedStyleSheets = doc.adoptedStyleSheets.filter((s) => s !== sheet);
    remove();
  };
  return el;
}
