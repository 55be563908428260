#include "harness/hooks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include <nlohmann/json.hpp>

#include "cli/client.h"
#include "cli/print.h"
#include "cli/scope.h"
#include "common/json.h"
#include "common/log.h"
#include "common/os.h"

extern char** environ;

namespace vantrel::hooks {

namespace {

using NJson = nlohmann::json;

// Reads the event record as events, so that only the five keys it uses are
// held to the rules (one occurrence, a string, byte array or null); the
// agent's other keys are skipped unseen, repeats and all.
class RecordReader final : public nlohmann::json_sax<NJson> {
 public:
  HookInput input;

  bool null() override {
    if (!scalarAllowed()) return false;
    if (field_) take(std::nullopt);
    return true;
  }
  bool boolean(bool) override { return scalarAllowed() && !field_; }
  bool number_integer(number_integer_t v) override {
    if (in_bytes_) return v >= 0 && v <= 255 && pushByte(static_cast<unsigned>(v));
    return scalarAllowed() && !field_;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (in_bytes_) return v <= 255 && pushByte(static_cast<unsigned>(v));
    return scalarAllowed() && !field_;
  }
  bool number_float(number_float_t, const string_t& raw) override {
    if (in_bytes_) {
      // "65.0" and "6.5e1" name a byte as well as "65" does.
      Result<uint64_t> n = json::parseU64Literal(raw);
      return n && *n <= 255 && pushByte(static_cast<unsigned>(*n));
    }
    return scalarAllowed() && !field_;
  }
  bool string(string_t& s) override {
    if (!scalarAllowed()) return false;
    if (field_) take(std::move(s));
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (in_bytes_ || (depth_ == 1 && field_)) return false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    field_ = nullptr;
    std::optional<std::string>* wanted[] = {&input.hook_event_name, &input.prompt, &input.cwd, &input.source,
                                            &input.transcript_path};
    static constexpr std::string_view kNames[] = {"hook_event_name", "prompt", "cwd", "source",
                                                  "transcript_path"};
    for (size_t i = 0; i < 5; ++i) {
      if (k != kNames[i]) continue;
      if (seen_[i]) return false;
      seen_[i] = true;
      field_ = wanted[i];
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0 || in_bytes_) return false;
    if (depth_ == 1 && field_) {
      in_bytes_ = true;
      bytes_.clear();
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (in_bytes_) {
      in_bytes_ = false;
      take(std::move(bytes_));
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  /// A scalar is fine anywhere inside the record but never as the record
  /// itself, and never inside a byte array.
  bool scalarAllowed() const { return depth_ > 0 && !in_bytes_; }
  bool pushByte(unsigned b) {
    bytes_.push_back(static_cast<char>(b));
    return true;
  }
  void take(std::optional<std::string> v) {
    *field_ = std::move(v);
    field_ = nullptr;
  }

  int depth_ = 0;  ///< 1 inside the record's own object
  /// The wanted key whose value comes next, at depth 1.
  std::optional<std::string>* field_ = nullptr;
  bool seen_[5] = {};
  bool in_bytes_ = false;
  std::string bytes_;
};

/// All of standard input: ReadFailed when reading fails, StreamTooLong past
/// kMaxHookInput (reading stops there: /dev/zero must not eat the memory).
Result<std::string> readStdin() {
  std::string out;
  std::string buf(kIoBuffer, '\0');
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::ReadFailed;
    }
    if (out.size() + static_cast<size_t>(n) > kMaxHookInput) return Error::StreamTooLong;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

/// The client sets its receive timeout only on connections it makes after
/// the field is set, so the first one gets it here.
void applyRecvTimeout(client::Client& c) {
  c.recv_timeout_ms = kRecvTimeoutMs;
  struct timeval tv {};
  tv.tv_sec = kRecvTimeoutMs / 1000;
  tv.tv_usec = static_cast<suseconds_t>(kRecvTimeoutMs % 1000) * 1000;
  ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

/// The reply's text when it is ok and has one, else empty.
std::string okText(const protocol::DaemonResponse& r) { return r.ok && r.text ? *r.text : std::string(); }

void appendRecallLine(std::string& out, const protocol::ResponseHit& h) {
  const std::string id = std::to_string(h.id);
  out += "- #";
  out += id;
  out += " [";
  out += h.kind;
  out += ", recalled, ";
  out += h.freshness;
  if (!h.ref_statuses.empty()) {
    out += ", needs review, refs ";
    for (size_t i = 0; i < h.ref_statuses.size() && i < 2; ++i) {
      const RefStatus& s = h.ref_statuses[i];
      if (i) out += ", ";
      out += s.status;
      out += ": ";
      out += s.ref;
      if (s.suggestion) {
        out += " -> ";
        out += *s.suggestion;
      }
    }
  }
  out += "] ";
  out += h.body;
  out += '\n';
  if (h.ref_statuses.empty() && !h.stale) return;
  out += "  actions: touch #";
  out += id;
  out += ", supersede #";
  out += id;
  if (h.kind == "todo") {
    out += ", done #";
    out += id;
  }
  if (!h.ref_statuses.empty()) cli::appendReviewRefActions(out, h.id);
  out += '\n';
}

/// The context of one event, or none when the run must end without output.
std::optional<std::string> eventContext(client::Client& c, std::string_view event, const HookInput& input,
                                        const scope::DetectedScope& scope, const Env& env) {
  const float min_score = minScore(env);
  if (event == "UserPromptSubmit") {
    Result<protocol::DaemonResponse> activity = client::call(c, protocol::opRequest("activity"));
    if (!activity) return std::nullopt;
    const std::string reminder = okText(*activity);
    if (!input.prompt) return std::nullopt;

    protocol::DaemonRequest req = protocol::opRequest("recall");
    req.scope = scope.branch_scope;
    req.text = *input.prompt;
    req.limit = kRecallLimit;
    Result<protocol::DaemonResponse> recall = client::call(c, req);
    if (!recall) return std::nullopt;
    std::string block;
    if (recall->ok && recall->hits) appendRecallBlock(block, *recall->hits, min_score);

    if (reminder.empty()) return block;
    if (block.empty()) return reminder;
    return reminder + "\n\n" + block;
  }

  protocol::DaemonRequest req = protocol::opRequest("header");
  req.scope = scope.branch_scope;
  req.limit = kHeaderLimit;
  Result<protocol::DaemonResponse> header = client::call(c, req);
  if (!header) return std::nullopt;
  std::string text = okText(*header);
  if (event != "SessionStart") return text;
  std::string context(kSessionPreamble);
  if (!text.empty()) {
    context += "\n\n";
    context += text;
  }
  return context;
}

void runHook(const Env& env, const std::string& socket_path, std::string_view event_arg) {
  HookInput input;
  Result<std::string> bytes = readStdin();
  // More than an agent ever sends is no record at all, as a malformed one is.
  if (!bytes && bytes.error() == Error::StreamTooLong) return;
  if (bytes && !bytes->empty()) {
    Result<HookInput> parsed = parseInput(*bytes);
    if (!parsed) return;
    input = std::move(*parsed);
  }

  std::string event;
  if (!event_arg.empty()) {
    event = std::string(event_arg);
  } else if (input.hook_event_name) {
    event = *input.hook_event_name;
  } else {
    return;
  }

  const scope::DetectedScope scope =
      scope::detect(env, input.cwd ? std::optional<std::string_view>(*input.cwd) : std::nullopt);

  // Connecting comes before the event is looked at, so every hook run leaves
  // a daemon running when one can be started.
  Result<client::Client> conn = client::connectOrStart(socket_path);
  if (!conn) return;
  client::Client& c = *conn;
  applyRecvTimeout(c);

  if (event == "PreCompact") {
    if (input.transcript_path) {
      if (Result<std::string> exe = os::executablePath())
        (void)os::spawnDetached({*exe, "sweep-file", *input.transcript_path, scope.repo_scope});
    }
    client::deinit(c);
    return;
  }

  std::optional<std::string> context = eventContext(c, event, input, scope, env);
  if (context && !context->empty()) (void)log::writeAll(STDOUT_FILENO, outputLine(event, *context));
  client::deinit(c);
}

void runSweep(const std::string& socket_path, const std::vector<std::string>& args) {
  if (args.size() < 2) return;
  Result<std::string> transcript = os::readFile(args[0], kMaxTranscript);
  if (!transcript || transcript->empty()) return;

  protocol::DaemonRequest req = protocol::opRequest("sweep");
  req.scope = args[1];
  req.text = std::string(sweepTail(*transcript));
  transcript->clear();
  transcript->shrink_to_fit();

  Result<client::Client> conn = client::connectOrStart(socket_path);
  if (!conn) return;
  // The reply only says how many entries were recorded; nobody reads it.
  (void)client::call(*conn, req);
  client::deinit(*conn);
}

}  // namespace

Result<HookInput> parseInput(std::string_view bytes) {
  // The JSON lexer ends the input at a NUL byte; raw NUL is never valid JSON.
  if (bytes.find('\0') != std::string_view::npos) return Error::SyntaxError;
  RecordReader reader;
  bool ok = false;
  try {
    ok = NJson::sax_parse(bytes.begin(), bytes.end(), &reader, NJson::input_format_t::json, true);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  } catch (...) {
    return Error::SyntaxError;
  }
  if (!ok) return Error::SyntaxError;
  return std::move(reader.input);
}

float minScore(const Env& env) {
  std::optional<std::string_view> v = env.get("AGENT_VANTREL_MIN_SCORE");
  if (!v) return kDefaultMinScore;
  return parseFloatSetting(*v).value_or(kDefaultMinScore);
}

void appendRecallBlock(std::string& out, const std::vector<protocol::ResponseHit>& hits, float min_score) {
  bool opened = false;
  for (const protocol::ResponseHit& h : hits) {
    if (min_score > h.score) continue;
    if (!opened) {
      out += kRecallHead;
      opened = true;
    }
    appendRecallLine(out, h);
  }
}

std::string outputLine(std::string_view event, std::string_view context) {
  std::string out;
  out.reserve(context.size() + event.size() + 64);
  out += R"({"hookSpecificOutput":{"hookEventName":)";
  // The agent reads both members as strings: never the byte-array form.
  json::writeStringLossy(out, event);
  out += R"(,"additionalContext":)";
  json::writeStringLossy(out, context);
  out += "}}\n";
  return out;
}

std::string_view sweepTail(std::string_view transcript) {
  return transcript.size() <= kSweepTail ? transcript : transcript.substr(transcript.size() - kSweepTail);
}

Status run(const Env& env, const std::string& socket_path, std::string_view event) {
  try {
    runHook(env, socket_path, event);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

Status runSweepFile(const std::string& socket_path, const std::vector<std::string>& args) {
  try {
    runSweep(socket_path, args);
  } catch (const std::bad_alloc&) {
    return Error::OutOfMemory;
  }
  return {};
}

}  // namespace vantrel::hooks
