#pragma once

// What leaves the bridge towards Messages: the reply rewrite and the
// AppleScript request that carries one text to one handle.

#include <functional>
#include <string>
#include <string_view>

namespace zel::bridge {

// Rewrites a reply for Messages: en and em dashes inside http(s) links are
// percent-encoded, every other run of dashes (with the spaces and tabs around
// it) becomes ", ". The result never holds an en or em dash.
std::string zelOutput(std::string_view text);

// Backslashes doubled, then double quotes preceded by a backslash: a path
// that can stand inside an AppleScript string literal.
std::string escapeScriptPath(std::string_view path);

// The script that reads the recipient and the body from the two files and
// sends the body over iMessage; only the escaped paths appear in it.
std::string messagesScript(std::string_view recipientPath, std::string_view bodyPath);

// The user's temporary directory: $TMPDIR when set and absolute, else /tmp.
std::string userTemporaryDirectory();

// Writes `handle` and `body` to "recipient.txt" and "body.txt" (0600) in a
// fresh private directory "zel-send-<UUID>" (0700) under `temporaryDirectory`,
// calls `operation` with the script, and removes the directory on every
// path. Failures to prepare are raised as std::system_error; the
// operation's own exception passes through.
void withMessagesScript(const std::string& handle, const std::string& body,
                        const std::function<void(const std::string& script)>& operation,
                        const std::string& temporaryDirectory = userTemporaryDirectory());

}  // namespace zel::bridge
