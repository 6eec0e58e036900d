// The SMTP client's reading of server replies: any bytes a server sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/smtp/reply.h"

namespace smtp = vaxo::platform::smtp::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string buf(reinterpret_cast<const char*>(data), size);
  // TakeReply works on the buffer through a pointer, so one input can yield several replies in
  // turn; the loop ends at an error, at a result holding no reply, or after 64 rounds.
  for (int i = 0; i < 64; ++i) {
    auto r = smtp::TakeReply(&buf);
    if (!r || !*r) break;
    const smtp::Reply& reply = **r;
    (void)reply.Text();
    if (auto mechs = smtp::Offered(reply, "AUTH")) (void)smtp::HasMechanism(*mechs, "CRAM-MD5");
    if (!reply.lines.empty()) (void)smtp::DecodeBase64(reply.lines[0]);
  }
  return 0;
}
