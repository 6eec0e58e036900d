// Kind 8: the Telegram action, its Bot API client and its default message format.
#include <charconv>

#include <fmt/format.h>

#include "flags/flags.h"
#include "httpclient/httpclient.h"
#include "platform/json/codec.h"
#include "platform/text/value.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"
#include "rulesengine/actions/notify.h"
#include "rulesengine/rulesengine.h"
#include "rulesengine/store.h"

namespace vaxo::rulesengine::actions {

namespace {

constexpr std::string_view kTelegramRunKey = "actionsendtelegram.run";
constexpr std::string_view kMask = "***";

}  // namespace

// Trailing slashes are cut because the request path is appended with its own leading slash. A
// setting that is empty or consists of slashes alone gives the default address.
std::string TelegramAPIURL() {
  std::string url = flags::Get().Notifications.telegram_api_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url.empty() ? std::string(kDefaultTelegramAPIURL) : url;
}

// Replaces each occurrence of the secret with the mask. An empty secret would match at every
// position and the loop would not end, hence the early return.
std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // The search goes on behind the inserted mask. A secret such as "*" would otherwise be found in
  // the mask itself again and again.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size())) {
    text.replace(at, secret.size(), kMask);
  }
  return text;
}

// Posts the parameters as JSON and returns the raw body on success. The token is part of the URL,
// so error texts can contain it and are masked before they leave this method.
base::Result<std::string> TelegramBot::call(std::string_view method, const base::ValueMap& params) const {
  const std::string url = base_ + "/bot" + token_ + "/" + std::string(method);
  auto r = httpclient::SendRequest(url, "POST", {}, {base::ValueMap{{"json", base::Value(params)}}});
  if (!r) return base::Fail(MaskSecret(r.error().Text(), token_));
  auto body = platform::json::Decode(r->Body);
  // An answer that is not a JSON object is no separate error: ok stays false and the description
  // empty, which ends in "unexpected answer" with the status.
  const base::ValueMap* obj = body && body->IsMap() ? body->IfMap() : nullptr;
  bool ok = false;
  std::string description;
  if (obj != nullptr) {
    if (auto it = obj->find("ok"); it != obj->end() && it->second.IsBool()) ok = it->second.AsBool();
    if (auto it = obj->find("description"); it != obj->end() && it->second.IsString()) {
      description = it->second.AsString();
    }
  }
  // Both signs are required: status 200 and "ok": true in the body. A 400 described as "Bad
  // Request" gives "telegram sendMessage: Bad Request (status 400)".
  if (r->StatusCode == 200 && ok) return std::move(r->Body);
  if (description.empty()) description = "unexpected answer";
  return base::Fail(MaskSecret(fmt::format("telegram {}: {} (status {})", method, description, r->StatusCode), token_));
}

// Calls getMe first, so a bot is handed out only after the API has accepted its token.
base::Result<std::shared_ptr<TelegramBot>> TelegramBot::New(std::string token) {
  std::shared_ptr<TelegramBot> bot(new TelegramBot(std::move(token), TelegramAPIURL()));
  if (auto r = bot->call("getMe", {}); !r) return base::Fail(r.error());
  return bot;
}

base::Status TelegramBot::SendMessage(int64_t chat, std::string_view text, std::string_view parse_mode) const {
  auto r = call("sendMessage", {{"chat_id", base::Value(chat)},
                                {"text", base::Value(std::string(text))},
                                {"parse_mode", base::Value(std::string(parse_mode))}});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The network call is made before the lock is taken, so a slow answer does not block other users
// of the holder. A failure also drops the bot held so far.
base::Status BotHolder::Create(const std::string& token) {
  auto bot = TelegramBot::New(token);
  std::lock_guard lock(mu_);
  if (!bot) {
    bot_.reset();
    return base::Fail(base::Error("failed to create Telegram bot: " + bot.error().Text(), bot.error()));
  }
  bot_ = std::move(*bot);
  return base::Ok();
}

// Returns the held bot, or creates one if there is none. A failed Start is thus not final, because
// the next message tries again.
base::Result<std::shared_ptr<TelegramBot>> BotHolder::Get(const std::string& token) {
  {
    // Held in its own block, since Create locks mu_ itself and would deadlock if it were still
    // held.
    std::lock_guard lock(mu_);
    if (bot_) return bot_;
  }
  if (auto st = Create(token); !st) return base::Fail(st.error());
  std::lock_guard lock(mu_);
  return bot_;
}

// Keeps the parts that are whole decimal 64-bit numbers and silently drops the rest: "+42", "-7"
// and "12x" give 42 and -7. Numbers out of range are dropped too.
std::vector<int64_t> ParseChatIDs(std::string_view text) {
  std::vector<int64_t> out;
  for (const auto& part : SplitList(text)) {
    int64_t id = 0;
    const char* first = part.data();
    const char* last = first + part.size();
    // A leading plus sign is a signed decimal integer too.
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
    // from_chars does not take a plus sign, so it was skipped above, except in "+-5", which must
    // not pass as -5. The ptr check refuses trailing characters.
    auto [ptr, ec] = std::from_chars(first, last, id);
    if (ec == std::errc() && ptr == last && first != last) out.push_back(id);
  }
  return out;
}

// Escapes the reserved characters but leaves asterisks bare, so that the bold markers of the
// default message still work: "*Rule*: a.b" becomes "*Rule*: a\.b".
std::string EscapeMarkdownV2(std::string_view text) {
  static constexpr std::string_view kReserved = "_*[]()~`>#+-=|{}.!";
  std::string escaped;
  escaped.reserve(text.size() + text.size() / 4);
  for (char c : text) {
    if (kReserved.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    // The first pass put a backslash before each asterisk, and this takes it out again.
    if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == '*') continue;
    out += escaped[i];
  }
  return out;
}

// Builds the default message: optional title, rule name and time, then one block per path. The
// text is put together raw and escaped once at the end; escaping a part earlier would escape its
// characters twice.
std::string formatTelegramMcMessage(std::string_view rule, std::string_view title,
                                    const std::vector<std::string>& paths, dcParameters& params,
                                    std::optional<base::Time> now) {
  if (paths.empty()) return "*No Metrics*";
  namespace tf = platform::timefmt;
  base::Time at = now.value_or(base::Time::Now());
  // The context's timestamp wins over the now argument, which wins over the clock. A zero
  // timestamp counts as absent.
  if (auto ts = params.GetContextKey(kKeyTimestamp); ts && ts->IsTime() && !ts->AsTime().IsZero()) {
    at = ts->AsTime();
  }
  std::string text;
  if (!title.empty()) text += fmt::format("*{}*\n", title);
  text += fmt::format("*Rule*: {}\n*Triggered at*: {}\n\n", rule, tf::Format(at, tf::kOffsetTime));
  for (const auto& p : paths) {
    auto r = params.GetValue(p);
    if (r.found) {
      text += fmt::format("*{}*: {}\n*At*: {}\n-------\n", r.name, platform::text::FormatValue(r.value),
                          tf::Format(r.time, tf::kOffsetTime));
    } else {
      // A metric without a value is still listed by name, with dashes for value and time.
      text += fmt::format("*{}*: {}\n*At*: {}\n-------\n", r.name, "--", "--");
    }
  }
  return EscapeMarkdownV2(text);
}

// Reads and checks the options and prepares what the runs need: the parsed template, the metric
// paths and the numeric chat IDs. A template that does not parse is therefore refused at Init, not
// at the first message.
base::Result<SendTelegramOptions> LoadConfig(std::string_view options) {
  SendTelegramOptions o;
  auto st = DecodeOptions(options, [&o](platform::json::Binder& b) {
    b.Field("token", &o.token)
        .Field("chatIDs", &o.chatIDs)
        .Field("messageFormat", &o.messageFormat)
        .Field("message", &o.message)
        .Field("catchID", &o.catchID);
    BindDataSources(b, "data", &o.data);
  });
  if (!st) return base::Fail(base::Error("failed to read Messenger configuration: " + st.error().Text(), st.error()));
  if (o.token.empty()) return base::Fail("token is required");
  if (o.chatIDs.empty()) return base::Fail("chat ID is required");
  namespace tmpl = platform::tmpl;
  if (o.messageFormat == "html") {
    auto t = tmpl::Parse("html", o.message, tmpl::Options{.mode = tmpl::Mode::HTML});
    if (!t) return base::Fail(base::Error("failed to parse HTML template: " + t.error().Text(), t.error()));
    o.tmpl = std::move(*t);
  } else if (o.messageFormat == "text" || o.messageFormat == "markdown") {
    auto t = tmpl::Parse("text", o.message, tmpl::Options{.mode = tmpl::Mode::Text});
    if (!t) return base::Fail(base::Error("failed to parse text template: " + t.error().Text(), t.error()));
    o.tmpl = std::move(*t);
  } else {
    // Any other format, an empty one included, selects the default message; the message text is
    // then not parsed as a template.
    o.messageFormat = "tr";
  }
  o.paths = MetricPaths(o.data);
  o.chats = ParseChatIDs(o.chatIDs);
  return o;
}

base::Status SendTelegram::Init(std::string_view options, ActionCacheEntry&) {
  auto o = LoadConfig(options);
  if (!o) return base::Fail(o.error());
  options_ = std::move(*o);
  return base::Ok();
}

base::Status SendTelegram::Start() { return bot_.Create(options_.token); }

base::Status SendTelegram::Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters& params) {
  auto store = Store();
  auto notFound = [&] { return base::Fail(fmt::format("Error in notification action, Rule id {} not found", trig_id)); };
  // A missing store is turned into the same failure as an unknown rule, so the store can be used
  // without a check further down.
  auto trig = store ? store->GetTriggerWithID(trig_id) : base::Result<TriggerRecT>(base::Fail("Error getting trigger"));
  if (!trig) {
    rlog::Error(kTelegramRunKey, "Error in telegram action {}, Rule with id {} not found", entry.Name, trig_id);
    return notFound();
  }
  std::shared_ptr<dcParameters> cached = store->getSnapshot(trig_id);
  if (!cached) {
    rlog::Error(kTelegramRunKey, "Error in telegram action {}, data context not available for trigger {}", entry.Name,
                trig->Name);
    return notFound();
  }
  // Configured metrics come first, then the rule's own. A path present in both is shown once, at
  // its first place.
  std::vector<std::string> paths;
  for (const auto& list : {options_.paths, store->getFeaturesForTrigger(trig_id)}) {
    for (const auto& p : list) {
      if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(p);
    }
  }

  std::string text;
  // Applies to the default, text and markdown formats; html changes it below. Template output is
  // sent as it is, without EscapeMarkdownV2.
  std::string_view mode = "MarkdownV2";
  if (options_.messageFormat == "tr") {
    text = formatTelegramMcMessage(trig->Name, "", paths, params);
  } else {
    const bool html = options_.messageFormat == "html";
    auto out = options_.tmpl.Execute(base::Value(cached->GetContext()));
    if (!out) {
      base::Error err(fmt::format("failed to execute {} template for trigger {}:{}: {}", html ? "HTML" : "text",
                                  trig->Name, entry.Name, out.error().Text()),
                      out.error());
      rlog::Error(kTelegramRunKey, "{}", err.Text());
      return base::Fail(err);
    }
    text = std::move(*out);
    if (html) mode = "HTML";
  }
  // Possible even though chatIDs must not be empty, because parts that are not numbers were
  // dropped. Nothing is sent then, and the bot is not asked for.
  if (options_.chats.empty()) return base::Ok();

  auto fail = [&](const base::Error& why) {
    base::Error err(fmt::format("failed to send message for trigger {}:{}: {}", trig->Name, entry.Name, why.Text()), why);
    rlog::Error(kTelegramRunKey, "{}", err.Text());
    return base::Fail(err);
  };
  auto bot = bot_.Get(options_.token);
  if (!bot) return fail(bot.error());
  // The first failure ends the loop: chats before it have the message, and those after it are not
  // tried.
  for (int64_t chat : options_.chats) {
    if (auto st = (*bot)->SendMessage(chat, text, mode); !st) return fail(st.error());
  }
  return base::Ok();
}

}  // namespace vaxo::rulesengine::actions
