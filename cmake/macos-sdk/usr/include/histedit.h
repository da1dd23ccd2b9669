/* What quern uses of libedit's own interface on macOS
 * (cmd/quern/line_editor_darwin.cpp), declared for quern's macOS build on
 * Linux (cmake/zig-macos.cmake); on a Mac the SDK's header is used. The
 * request numbers are libedit's, the same on every system that ships it. */
#ifndef QUERN_MACOS_SDK_HISTEDIT_H_
#define QUERN_MACOS_SDK_HISTEDIT_H_

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The line editor. */
typedef struct editline EditLine;

EditLine *el_init(const char *prog, FILE *in, FILE *out, FILE *err);
void el_end(EditLine *el);
/* The line read, with its line end, in the editor's buffer; *count is its
 * length. NULL (or a count of 0) at the end of input. */
const char *el_gets(EditLine *el, int *count);
/* el_set(el, request, values...): 0 when done. */
int el_set(EditLine *el, int request, ...);
/* Reads the user's editor settings (~/.editrc when file is NULL). */
int el_source(EditLine *el, const char *file);

#define EL_PROMPT 0   /* , char *(*)(EditLine *) */
#define EL_EDITOR 2   /* , const char *: "emacs" or "vi" */
#define EL_SIGNAL 3   /* , int: whether the editor handles signals itself */
#define EL_HIST 10    /* , history, History * */
#define EL_GETCFN 13  /* , the character source */

/* The recall list. */
typedef struct history History;
typedef struct HistEvent {
  int num;
  const char *str;
} HistEvent;

History *history_init(void);
void history_end(History *h);
int history(History *h, HistEvent *event, int request, ...);

#define H_SETSIZE 1  /* , int */
#define H_ENTER 10   /* , const char * */
#define H_CLEAR 19   /* */

#ifdef __cplusplus
}
#endif

#endif
