// The action kinds that reach people or outside programs: notification (2), plug-in (6), Telegram (8)
// and device monitor (9).
//
// Notification and device monitor hand a "Send" command to the notification block through the
// action-output table's entry 2, waiting while the block's one slot is taken. Telegram and the device
// monitor talk to the Telegram Bot API through TelegramBot. The plug-in action runs one plug-in command
// (datacollectors/custom) per firing, with the rule's values as a JSON document on its standard input;
// the plug-in's metric lines come back on the rules engine's input queue.
//
// Every kind reads the rule's cached snapshot from the rule store (the snapshot the rule's worker stored
// before running the actions) and fails when it is missing.
//
// Thread safety: one object may run in several rule workers at once. After Init the options are only
// read; the Telegram client is swapped under a lock of its own, and the plug-in action tests and marks
// its one command under its lock, so two rules never start the same plug-in at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datacollectors/custom/custom.h"
#include "platform/base/time.h"
#include "platform/tmpl/tmpl.h"
#include "rulesengine/action_frame.h"
#include "rulesengine/actions/kinds.h"
#include "scheduler/scheduler.h"

namespace vaxo::rulesengine::actions {

// ---- Report text of the notification command ----------------------------------------------------------

inline constexpr std::string_view kReportUnavailable = "** Detailed Report Unavailable **";

// "Condition: <condition>", a blank line, the table header and one row per path: time (12-hour clock
// with the zone's abbreviation), resolved path and value (default text form), read through GetValue on
// `params`; "--" for the time and value of a path without a value.
std::string formatEmailNotification(std::string_view condition, const std::vector<std::string>& paths,
                                    dcParameters& params);
// The report of rule `trig_id`: formatEmailNotification over the stored trigger's condition and its
// bracketed paths, or kReportUnavailable when the trigger cannot be read or names no path.
std::string genNotificationReportData(std::string_view trig_id, dcParameters& params);

// The repeat key of a command: trigger id + action id, + TargetID when `params`'s isWildCard is true.
std::string NotificationTriggerID(std::string_view trig_id, std::string_view action_id, const dcParameters& params);

// A "Send" command for the notification block with CMD, TriggerID (NotificationTriggerID over
// `cached`), TriggerName, ActionName and ReportData set; from the pool, owned by the caller.
msg::MsgPtr NewNotificationCommand(std::string_view trig_id, const ActionCacheEntry& entry, std::string trig_name,
                                   std::string report, const dcParameters& cached);
// Sends a command on action-output entry 2, waiting while that queue is full. Takes `m` in every case;
// error "notification block not available" when the entry has no queue or it is closed.
base::Status SendNotificationCommand(msg::MsgPtr m);

// ---- Kind 2 ---------------------------------------------------------------------------------------------

struct NotificationOptions {
  std::vector<std::string> EmailList;
  std::vector<std::string> SMSList;
  std::vector<std::string> GroupList;
  std::string Content;
};

// Splits a comma-separated list at every comma; entries are not trimmed. "" gives no entry.
std::vector<std::string> SplitList(std::string_view text);
// Reads `key` of a decoded options object as an address list: a list of texts, or one text split at
// every comma (SplitList). True, with `out` unchanged, when the key is absent; false when the value is
// neither form.
bool ListOrCommaText(const base::ValueMap& obj, const std::string& key, std::vector<std::string>* out);

class Notification final : public ActionFrame {
 public:
  // Errors: "Error in action configuration" (not JSON), "Error in action configuration - invalid
  // EmailList" / "... - invalid SMSList" (neither a list of texts nor a text).
  base::Status Init(std::string_view options, ActionCacheEntry& entry) override;
  // Sends one command; waits while the block's queue is full. Error when the rule has no cached
  // snapshot ("Error in notification action, Trigger id <id> not found").
  base::Status Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters& params) override;

  const NotificationOptions& Options() const { return options_; }

 private:
  NotificationOptions options_;
};

// ---- Telegram Bot API client ------------------------------------------------------------------------------

inline constexpr std::string_view kDefaultTelegramAPIURL = "https://api.telegram.org";

// The Bot API's base address: the configuration file's [Notifications] telegram_api_url (the process's
// configuration values), else the public address. Read whenever a client is created.
std::string TelegramAPIURL();

// One bot: <base>/bot<token>/<method>. Each call is one HTTP request, bounded by the HTTP client's
// limits (30 s); success is status 200 with "ok" true. Error texts never hold the token: it is masked
// wherever the transport or the service repeats the address.
//
// Safe to share between threads.
class TelegramBot {
 public:
  // Checks the token with getMe. Errors: the transport's failure or the service's refusal.
  static base::Result<std::shared_ptr<TelegramBot>> New(std::string token);
  // One sendMessage to `chat` with `text` in `parse_mode` ("MarkdownV2" or "HTML").
  base::Status SendMessage(int64_t chat, std::string_view text, std::string_view parse_mode) const;

 private:
  explicit TelegramBot(std::string token, std::string base) : token_(std::move(token)), base_(std::move(base)) {}
  base::Result<std::string> call(std::string_view method, const base::ValueMap& params) const;
  std::string token_;
  std::string base_;
};

// `text` with every occurrence of `secret` (when not empty) replaced by a mask.
std::string MaskSecret(std::string text, std::string_view secret);

// Splits chat ids at every comma; parts that are not signed decimal 64-bit integers are skipped.
std::vector<int64_t> ParseChatIDs(std::string_view text);

// The MarkdownV2 escaping of the default format: a backslash before each reserved character, then
// every backslash-asterisk pair turned back into an asterisk.
std::string EscapeMarkdownV2(std::string_view text);

// The default message: "*No Metrics*" without paths; else the optional bold title, the rule and the time,
// and one block per path (resolved path, value, time; "--" when not found), escaped for MarkdownV2.
// `now` is used when the snapshot has no Timestamp.
std::string formatTelegramMcMessage(std::string_view rule, std::string_view title,
                                    const std::vector<std::string>& paths, dcParameters& params,
                                    std::optional<base::Time> now = std::nullopt);

// ---- Kind 8 ---------------------------------------------------------------------------------------------

struct SendTelegramOptions {
  std::string token;
  std::string chatIDs;
  std::string messageFormat;  // "html", "text", "markdown" or "tr"
  std::string message;
  std::string catchID;
  std::vector<DataSource> data;
  // Prepared.
  platform::tmpl::Template tmpl;
  std::vector<std::string> paths;
  std::vector<int64_t> chats;
};

// Decodes and prepares the options. Errors: "failed to read Messenger configuration: <why>", "token is
// required", "chat ID is required", "failed to parse HTML template: <why>", "failed to parse text
// template: <why>".
base::Result<SendTelegramOptions> LoadConfig(std::string_view options);

// The bot of a Telegram-speaking action: made at Start, made again once by a run that finds none.
class BotHolder {
 public:
  // Creates the client; error "failed to create Telegram bot: <why>".
  base::Status Create(const std::string& token);
  // The client, creating it when there is none.
  base::Result<std::shared_ptr<TelegramBot>> Get(const std::string& token);

 private:
  std::mutex mu_;
  std::shared_ptr<TelegramBot> bot_;
};

class SendTelegram final : public ActionFrame {
 public:
  base::Status Init(std::string_view options, ActionCacheEntry& entry) override;
  // Creates the bot client (getMe).
  base::Status Start() override;
  base::Status Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters& params) override;

 private:
  SendTelegramOptions options_;
  BotHolder bot_;
};

// ---- Kind 9 ---------------------------------------------------------------------------------------------

struct DeviceMonitorOptions {
  std::vector<DataSource> data;
  bool isEmail = false;
  std::vector<std::string> emailList;
  bool isTelegram = false;
  std::string token;
  std::string chatIDs;
  // Prepared.
  std::vector<std::string> paths;
  std::vector<int64_t> chats;
};

// The silence window in seconds of a rule's schedule: 86400 for a daily rule, else duration times the
// unit's seconds, 0 for an unknown unit.
int64_t MonitorWindow(const scheduler::SchedulerConfig& s);

// The paths, in input order, that have no value or whose value is `window` or more whole seconds older
// than `now`.
std::vector<std::string> expiredMetrics(const std::vector<std::string>& paths, int64_t window, dcParameters& params,
                                        base::Time now);

class DeviceMonitor final : public ActionFrame {
 public:
  base::Status Init(std::string_view options, ActionCacheEntry& entry) override;
  // With Telegram on, creates the bot client.
  base::Status Start() override;
  base::Status Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters& params) override;

  const DeviceMonitorOptions& Options() const { return options_; }

 private:
  DeviceMonitorOptions options_;
  BotHolder bot_;
};

// ---- Kind 6 ---------------------------------------------------------------------------------------------

struct PluginOptions {
  std::string executable;
  std::string options;
  int64_t timeout = 0;
  std::vector<DataSource> data;
};

// The plug-in's input document: each path's value (GetValue on `params`) under its resolved path, once,
// as [{"time": RFC 3339, "value": v}], keys sorted. Errors: values JSON cannot hold.
base::Result<std::string> PluginInput(const std::vector<std::string>& paths, dcParameters& params);

class Plugin final : public ActionFrame {
 public:
  // The plug-in's readings go to the input queue of `deps.queues` (none: they are dropped).
  explicit Plugin(const ActionDeps& deps) : deps_(deps) {}
  // Errors: "Error in action configuration", "Error in action configuration - invalid executable".
  base::Status Init(std::string_view options, ActionCacheEntry& entry) override;
  // Runs the plug-in once and waits for it to end.
  base::Status Run(std::string_view trig_id, ActionCacheEntry& entry, dcParameters& params) override;

 private:
  ActionDeps deps_;
  PluginOptions options_;
  std::vector<std::string> paths_;
  datacollectors::custom::CommandPtr cmd_;
  std::mutex mu_;        // the running test and the mark
  bool running_ = false;  // a run of this action is in progress
};

}  // namespace vaxo::rulesengine::actions
