// The options of the notification, Telegram and device-monitor actions, as the rule editor and profile
// packages send them: decoding, the comma-separated fallback lists, the chat ids and the templates.
// Nothing crashes; each step succeeds or returns an error.
#include "fuzz_input.h"
#include "rulesengine/actions/notify.h"

using namespace vaxo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  rulesengine::ActionCacheEntry entry;
  (void)rulesengine::actions::Notification().Init(text, entry);
  (void)rulesengine::actions::DeviceMonitor().Init(text, entry);
  (void)rulesengine::actions::LoadConfig(text);
  (void)rulesengine::actions::ParseChatIDs(text);
  (void)rulesengine::actions::EscapeMarkdownV2(text);
  return 0;
}
