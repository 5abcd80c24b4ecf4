/*
 * Holds the shared vocabulary of the request and response JSON, so that the code reading a field
 * and the code writing it use one spelling. The dispatcher compares the request's command with the
 * command words, reads its arguments through the request keys, and answers either with the
 * response keys or with a refusal carrying one of the error codes. These strings are the wire
 * format: changing one changes what callers must send or expect. The two lookup functions are
 * constexpr and match whole strings, case included.
 */
#pragma once

#include <array>
#include <string_view>

// The words of desktop control's request and response JSON: commands, field
// names, refusal codes and the applications it may act on.
namespace qx::native {

namespace command {
// This command and side_state are answered before the bundle gate, so they work without a bundle
// in the request.
inline constexpr std::string_view kTrusted = "trusted";
inline constexpr std::string_view kSideState = "side_state";
// Needs a supported bundle but neither the accessibility permission nor an idle owner, since it
// opens the application without activating it.
inline constexpr std::string_view kLaunch = "launch";
inline constexpr std::string_view kState = "state";
inline constexpr std::string_view kSnapshot = "snapshot";
inline constexpr std::string_view kActivate = "activate";
inline constexpr std::string_view kRestore = "restore";
inline constexpr std::string_view kFocusWindow = "focus_window";
// Only reads, so it is answered once the element is resolved and before the idle gate that the
// commands after it must pass.
inline constexpr std::string_view kMarkerText = "marker_text";
inline constexpr std::string_view kPress = "press";
inline constexpr std::string_view kFocusElement = "focus_element";
inline constexpr std::string_view kSetValue = "set_value";
inline constexpr std::string_view kClickFg = "click_fg";
inline constexpr std::string_view kAttachFiles = "attach_files";
inline constexpr std::string_view kPaste = "paste";
inline constexpr std::string_view kKeyReturn = "key_return";
}  // namespace command

// Every command the dispatcher knows, in the order it tests them.
inline constexpr std::array<std::string_view, 16> kCommands = {
    command::kTrusted,    command::kSideState,   command::kLaunch,       command::kState,
    command::kSnapshot,   command::kActivate,    command::kRestore,      command::kFocusWindow,
    command::kMarkerText, command::kPress,       command::kFocusElement, command::kSetValue,
    command::kClickFg,    command::kAttachFiles, command::kPaste,        command::kKeyReturn};

// The only applications desktop control acts on.
inline constexpr std::array<std::string_view, 2> kSupportedBundles = {"com.meta.endo",
                                                                      "com.anysphere.sand"};

// A new command has to be added to kCommands as well as to the dispatcher, or this answers false
// for it.
constexpr bool isCommand(std::string_view cmd) {
  for (const std::string_view known : kCommands) {
    if (known == cmd) return true;
  }
  return false;
}

// The match is exact, so a longer identifier that merely starts with a supported one is refused.
constexpr bool isSupportedBundle(std::string_view bundle) {
  for (const std::string_view supported : kSupportedBundles) {
    if (supported == bundle) return true;
  }
  return false;
}

namespace key {
// request
inline constexpr const char* kCmd = "cmd";
inline constexpr const char* kBundle = "bundle";
// Passed on to the permission query of the "trusted" command; the dispatcher's own permission gate
// passes false instead.
inline constexpr const char* kPrompt = "prompt";
// When true, appElement sets two accessibility attributes on the application before anything is
// read from it.
inline constexpr const char* kManual = "manual";
inline constexpr const char* kWindow = "window";
inline constexpr const char* kPath = "path";
inline constexpr const char* kExpect = "expect";
inline constexpr const char* kText = "text";  // also the marker_text answer
// Optional for set_value: when given, the field must still hold this text or the write is refused.
inline constexpr const char* kExpectedText = "expectedText";
inline constexpr const char* kClickFirst = "clickFirst";
inline constexpr const char* kFx = "fx";
inline constexpr const char* kFy = "fy";
inline constexpr const char* kFiles = "files";
// Compared as text with each file's parent directory, so it must be spelled the same way as in the
// paths.
inline constexpr const char* kMaterialRoot = "materialRoot";
// attachment entries (also `kPath`)
inline constexpr const char* kSize = "size";
// Compared as a string with the computed hex digest, so the letter case counts.
inline constexpr const char* kSha256 = "sha256";
// window keys (also `kPid`)
inline constexpr const char* kTitle = "t";
inline constexpr const char* kFrame = "f";
inline constexpr const char* kWindowNumber = "wid";
// responses
inline constexpr const char* kOk = "ok";
// Present in refusals. An operation that ran but did not succeed can instead answer with "ok" as 0
// and no code.
inline constexpr const char* kError = "error";
inline constexpr const char* kTrusted = "trusted";
inline constexpr const char* kPid = "pid";
inline constexpr const char* kBackend = "backend";
// A bundle identifier, or JSON null when none could be found.
inline constexpr const char* kFrontmost = "frontmost";
inline constexpr const char* kCursor = "cursor";
// Array of [pid, window number] pairs, in the order windowOrder returns them.
inline constexpr const char* kOrder = "order";
// An object holding only changeCount; the contents of the clipboard are not reported.
inline constexpr const char* kClipboard = "clipboard";
inline constexpr const char* kChangeCount = "changeCount";
inline constexpr const char* kRunning = "running";
// Seconds since the last owner input, but reported as 0 while the desktop is busy.
inline constexpr const char* kIdle = "idle";
inline constexpr const char* kWindows = "windows";
inline constexpr const char* kMinimized = "minimized";
inline constexpr const char* kNodes = "nodes";
inline constexpr const char* kRestored = "restored";
inline constexpr const char* kValue = "value";
inline constexpr const char* kDraftMatches = "draftMatches";
// snapshot nodes
inline constexpr const char* kNodePath = "p";
inline constexpr const char* kDepth = "depth";
inline constexpr const char* kWindowKey = "wk";
inline constexpr const char* kWindowFocused = "wf";
}  // namespace key

inline constexpr std::string_view kBackendName = "signed-app-native";

namespace error {
inline constexpr std::string_view kBadRequest = "bad_request";
// Also the answer when no desktop is installed, once the request has parsed.
inline constexpr std::string_view kNativeException = "native_exception";
inline constexpr std::string_view kUnsupportedBundle = "unsupported_bundle";
inline constexpr std::string_view kNotInstalled = "not_installed";
inline constexpr std::string_view kNeedsPermission = "needs_permission";
inline constexpr std::string_view kNotRunning = "not_running";
// Idle time is below kIdleThreshold: at 19.9 seconds a command is refused, at 20 it goes ahead.
inline constexpr std::string_view kUserActive = "user_active";
inline constexpr std::string_view kWindowGone = "window_gone";
inline constexpr std::string_view kNotFrontmost = "not_frontmost";
// Element resolution did not find the requested element again, so nothing was done to it.
inline constexpr std::string_view kElementChanged = "element_changed";
inline constexpr std::string_view kUnsupported = "unsupported";
inline constexpr std::string_view kNeverPress = "never_press";
inline constexpr std::string_view kWindowNotFocused = "window_not_focused";
inline constexpr std::string_view kElementNotFocused = "element_not_focused";
inline constexpr std::string_view kDraftChanged = "draft_changed";
inline constexpr std::string_view kClipboardUnavailable = "clipboard_unavailable";
inline constexpr std::string_view kClipboardChanged = "clipboard_changed";
inline constexpr std::string_view kBadAttachments = "bad_attachments";
inline constexpr std::string_view kBadAttachmentPath = "bad_attachment_path";
inline constexpr std::string_view kAttachmentUnavailable = "attachment_unavailable";
// Covers a file that fails the ownership, mode or size limits or cannot be read, as well as one
// whose size or digest differs from the request.
inline constexpr std::string_view kAttachmentChanged = "attachment_changed";
inline constexpr std::string_view kTreeTruncated = "tree_truncated";
// Reached only after the other gates, so an unknown command can first be refused for its bundle,
// the permission, the element or the idle time.
inline constexpr std::string_view kUnsupportedNativeCommand = "unsupported_native_command";
}  // namespace error

// The answer when a response cannot be encoded; written out literally
// because encoding is what failed.
inline constexpr std::string_view kBadOutputResponse =
    R"({"ok":false,"error":"native_bad_output"})";

}  // namespace qx::native
