// What the console's v and o show, as a record for the page's receiver
// table (cmd/web/web_api.h).
#include "cmd/web/receiver_record.h"

#include <string>

#include "base/strings.h"
#include "monitor/monitor.h"

namespace quern::web {

namespace {

// A JSON string of text whose bytes are characters unchanged (the receiver's
// names are not UTF-8): every byte outside printable ASCII is escaped as the
// character of that code.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += Sprintf("\\u%04x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string ReceiverRecordJson(const ReceiverInfo& info, bool found_in_normal_mode) {
  std::string j = "{";
  j += "\"family\":" +
       JsonText(info.receiverType == ReceiverType4400 ? "Cheetah/7400 MSi" : "SE/SSE/SSi");
  j += ",\"foundIn\":" + JsonText(found_in_normal_mode ? "normal" : "monitor");
  j += ",\"name1\":" + JsonText(info.Name1);
  j += ",\"name2\":" + JsonText(info.Name2);
  j += ",\"serialText\":" + JsonText(info.SerialNumberString);
  j += Sprintf(",\"serialNumber\":%d", info.SerialNumber);
  j += ",\"version\":" + JsonText(info.VersionText());
  j += ",\"date\":" + JsonText(info.DateText());
  j += ",\"segments\":[";
  j += "{\"range\":" + JsonText(ReceiverInfo::SegmentText(info.Code1Start, info.Code1End)) +
       ",\"checksum\":" + JsonText(ReceiverInfo::ChecksumText(info.Code1Checksum)) + "},";
  j += "{\"range\":" + JsonText(ReceiverInfo::SegmentText(info.Code2Start, info.Code2End)) +
       ",\"checksum\":" + JsonText(ReceiverInfo::ChecksumText(info.Code2Checksum)) + "}]";
  j += ",\"options\":[";
  for (size_t i = 0; i < std::size(optNames); ++i) {
    j += Sprintf("%s{\"number\":%zu,\"name\":", i ? "," : "", i) + JsonText(optNames[i]) +
         ",\"value\":" + JsonText(info.OptionByteText(i)) +
         Sprintf(",\"installed\":%s}", info.OptionByte(i) ? "true" : "false");
  }
  return j + "]}";
}

}  // namespace quern::web
