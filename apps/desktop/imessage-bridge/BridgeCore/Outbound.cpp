/*
 * Rewrites the dashes of a reply, and hands a caller-supplied operation an AppleScript that sends
 * one text. The two are independent: withMessagesScript writes the body as given, so a caller
 * wanting the rewrite applies zelOutput first. Recipient and body travel through files in a
 * private directory that lasts just as long as the operation runs.
 */
#include "imessage-bridge/BridgeCore/Outbound.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/Files.hpp"
#include "support/Text.hpp"
#include "support/Uuid.hpp"

namespace zel::bridge {

namespace text = qx::support::text;

namespace {

constexpr std::string_view kEnDash = "\u2013";
constexpr std::string_view kEmDash = "\u2014";

// The search resumes after the inserted text, so a replacement that contains the searched text, as
// when one backslash becomes two, is not replaced again. An empty from would never finish.
std::string replaceAllOf(std::string value, std::string_view from, std::string_view to) {
  for (size_t at = value.find(from); at != std::string::npos;
       at = value.find(from, at + to.size())) {
    value.replace(at, from.size(), to);
  }
  return value;
}

// Removes the send directory and what is in it when the send is over,
// whatever happened; removal errors are of no interest by then.
class SendDirectory {
 public:
  explicit SendDirectory(std::string path) : path_(std::move(path)) {}
  ~SendDirectory() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the program.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string zelOutput(std::string_view input) {
  static const text::Regex link(R"(https?://[^\s<>"']+)");
  static const text::Regex dashes("[ \\t]*[\u2013\u2014]+[ \\t]*");
  // Links go first: once their dashes are encoded, the second pass finds none there to turn into a
  // comma. Outside links, "9 – 5" becomes "9, 5".
  const std::string linked = link.replaceEach(input, [](std::string_view url) {
    return replaceAllOf(replaceAllOf(std::string(url), kEnDash, "%E2%80%93"), kEmDash, "%E2%80%94");
  });
  return dashes.replaceAll(linked, ", ");
}

std::string escapeScriptPath(std::string_view path) {
  // Backslashes must go first; the other order would double the backslash put before a quote and
  // let that quote end the literal.
  return replaceAllOf(replaceAllOf(std::string(path), "\\", "\\\\"), "\"", "\\\"");
}

std::string messagesScript(std::string_view recipientPath, std::string_view bodyPath) {
  const std::string r = escapeScriptPath(recipientPath);
  const std::string b = escapeScriptPath(bodyPath);
  return "on run\n"
         "  set targetHandle to read (POSIX file \"" +
         r +
         "\") as \u00abclass utf8\u00bb\n"
         "  set bodyText to read (POSIX file \"" +
         b +
         "\") as \u00abclass utf8\u00bb\n"
         "  with timeout of 10 seconds\n"
         "    tell application \"Messages\"\n"
         "      set targetService to first service whose service type is iMessage\n"
         "      set targetBuddy to buddy targetHandle of targetService\n"
         "      send bodyText to targetBuddy\n"
         "    end tell\n"
         "  end timeout\n"
         "end run";
}

std::string userTemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp");
}

void withMessagesScript(const std::string& handle, const std::string& body,
                        const std::function<void(const std::string& script)>& operation,
                        const std::string& temporaryDirectory) {
  const std::string path =
      qx::support::joinPath(temporaryDirectory, "zel-send-" + qx::support::upperUuid());
  if (::mkdir(path.c_str(), 0700) != 0) throw qx::support::systemError("create " + path);
  // Created after mkdir succeeds, so it deletes a directory made by this call, also when a later
  // step throws.
  const SendDirectory directory(path);
  // mkdir's mode is narrowed by the umask; make it exactly private.
  if (::chmod(path.c_str(), 0700) != 0) throw qx::support::systemError("chmod " + path);
  const std::string recipient = qx::support::joinPath(path, "recipient.txt");
  const std::string bodyFile = qx::support::joinPath(path, "body.txt");
  qx::support::atomicWrite(recipient, handle, 0600, false);
  qx::support::atomicWrite(bodyFile, body, 0600, false);
  // The files vanish on return, so the operation must finish running the script before it returns.
  operation(messagesScript(recipient, bodyFile));
}

}  // namespace zel::bridge
