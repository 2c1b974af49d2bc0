// The adapter manifest model: the records and enumerations of `manifest.toml`.
//
// Each record is declared once (rec::Record / rec::Enum): its keys in
// declaration order, which keys are required, defaulted or optional, how
// each is written back and its documentation. Those declarations give the
// readers (from a document's text and from a value tree), the writer back to
// a value tree and the JSON Schema (base/toml_source.hpp). Readers test the
// kind and presence of values only; every rule on content is validation's
// (manifest.hpp). Maps are ordered by key, byte-wise ascending.
//
// Plain values: copied freely, shared as const between threads.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "base/toml_source.hpp"

namespace kiv::manifest {

// ---- Enumerations ----

enum class AdapterKind : uint8_t { Harness, Shell };
enum class EnvDirection : uint8_t { Inject, Read };
enum class HistoryStrategy : uint8_t { Fetcher, LocateNormalize, Native };
enum class DigestStrategy : uint8_t { LocateNormalize, Fetcher };
enum class InjectMethod : uint8_t { Pty, Hook, Relay, Http };
enum class ServiceStart : uint8_t { Boot, Bind };
enum class SessionIdSource : uint8_t { PostSpawn, UuidInject };
enum class Transport : uint8_t { Https, Gh, Auto };
enum class UpdateAvenue : uint8_t { Delegated, FilePull, GhRelease };
enum class Broadcast : uint8_t { Subnet, SameNode, None };
enum class CommandReceipt : uint8_t { Http, Stdin, Relay };
enum class ShellApproval : uint8_t { None, Remembered, Always };  // strictness grows
enum class OverCap : uint8_t { Reject, Approve };

// The grace of a cooperative service stop when `stop_grace_ms` is absent.
constexpr uint64_t default_stop_grace_ms() { return 30000; }
constexpr ShellApproval shell_approval_default() { return ShellApproval::None; }
constexpr OverCap over_cap_default() { return OverCap::Reject; }

// ---- Records ----

struct Adapter {
  std::string name;
  AdapterKind kind = AdapterKind::Harness;
  std::string version;
  std::string min_kiv_core_version;
  std::vector<std::string> hostable_types;
  std::optional<std::string> shortcut_basename;
  std::optional<std::string> web_short_path;
  std::vector<std::string> host_binaries;
  friend bool operator==(const Adapter&, const Adapter&) = default;
};

struct Hook {
  std::string fires;
  std::vector<std::string> reads;
  bool can_inject = false;
  friend bool operator==(const Hook&, const Hook&) = default;
};

struct Hint {
  std::vector<std::string> keywords;
  std::string text;
  bool regex = false;
  friend bool operator==(const Hint&, const Hint&) = default;
};

struct SessionRole {
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> recursion_guard_env;
  bool detach = false;
  std::vector<std::string> env_remove;
  std::vector<std::string> keys;
  std::optional<uint64_t> invocation_budget_secs;
  friend bool operator==(const SessionRole&, const SessionRole&) = default;
};

struct Session {
  std::optional<std::string> commune_dir;
  std::optional<std::string> signoff_dir;
  std::optional<SessionRole> self;
  std::optional<SessionRole> resume;
  std::optional<SessionRole> psyche_init;
  std::optional<SessionRole> psyche_resume;
  std::optional<SessionRole> echo_commune;
  std::optional<SessionRole> signoff;
  std::optional<SessionRole> notif;
  // Neither directory set and no role declared.
  bool is_empty() const { return *this == Session{}; }
  friend bool operator==(const Session&, const Session&) = default;
};

struct EnvVar {
  EnvDirection direction = EnvDirection::Inject;
  std::optional<std::string> value;
  std::optional<std::string> channel;
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

struct History {
  HistoryStrategy strategy = HistoryStrategy::Fetcher;
  std::optional<std::string> fetcher;
  std::optional<std::string> locate_template;
  std::optional<std::string> normalize_command;
  friend bool operator==(const History&, const History&) = default;
};

struct Digest {
  DigestStrategy strategy = DigestStrategy::LocateNormalize;
  std::string extractor;
  std::optional<std::string> source;
  std::optional<rec::Usize> window_turns;
  std::optional<rec::Usize> arg_truncation;
  std::optional<bool> sprint_collapse;
  friend bool operator==(const Digest&, const Digest&) = default;
};

struct Inject {
  std::vector<InjectMethod> activity;
  std::vector<InjectMethod> idle;
  friend bool operator==(const Inject&, const Inject&) = default;
};

struct NowSignalSpec {
  std::vector<std::string> only;
  std::vector<std::string> without;
  std::optional<rec::Usize> max_lines;
  friend bool operator==(const NowSignalSpec&, const NowSignalSpec&) = default;
};

struct Io {
  bool compliance = false;
  std::optional<bool> shortform;
  std::optional<NowSignalSpec> now_signal;
  // Compliance declared and shortform not switched off.
  bool shortform_enabled() const { return compliance && shortform.value_or(true); }
  friend bool operator==(const Io&, const Io&) = default;
};

struct IdleTranslationBinary {
  std::optional<std::string> command;
  std::optional<std::string> path;  // deprecated: one program token
  friend bool operator==(const IdleTranslationBinary&, const IdleTranslationBinary&) = default;
};

struct Service {
  std::string command;
  ServiceStart start = ServiceStart::Boot;
  uint64_t stop_grace_ms = default_stop_grace_ms();
  friend bool operator==(const Service&, const Service&) = default;
};

struct Identity {
  SessionIdSource session_id_source = SessionIdSource::PostSpawn;
  std::optional<std::string> parent_ancestor_name;
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct UpdatePost {
  std::string command;
  bool self_verifies = false;
  friend bool operator==(const UpdatePost&, const UpdatePost&) = default;
};

struct Update {
  UpdateAvenue avenue = UpdateAvenue::Delegated;
  std::optional<std::string> command;
  std::optional<std::string> repo;
  std::optional<std::string> path_regex;
  std::optional<std::string> asset;  // none means "adapter.kiv"
  std::optional<std::string> signing_key;
  bool self_verifies = false;
  std::optional<std::string> uninstall;
  std::optional<std::string> message;
  std::optional<UpdatePost> post;
  Transport transport = Transport::Auto;
  friend bool operator==(const Update&, const Update&) = default;
};

struct ShellCapability {
  std::vector<std::string> args;
  ShellApproval require_approval = shell_approval_default();
  std::optional<std::string> class_key;
  friend bool operator==(const ShellCapability&, const ShellCapability&) = default;
};

struct Sensory {
  std::vector<std::string> types;
  friend bool operator==(const Sensory&, const Sensory&) = default;
};

struct Drive {
  std::vector<std::string> types;
  friend bool operator==(const Drive&, const Drive&) = default;
};

struct Tunnel {
  bool enable = false;
  std::optional<std::string> protocol;
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

struct Shell {
  std::string spawn;
  bool ephemeral = false;
  std::optional<Broadcast> broadcast;
  std::optional<CommandReceipt> command_receipt;
  std::optional<std::string> pre_close;
  std::optional<uint64_t> close_timeout_ms;
  bool persistent = false;
  std::optional<std::string> wake_command;
  bool can_shutdown = false;
  ShellApproval require_approval = shell_approval_default();
  std::optional<uint32_t> max_instances_per_owner;
  OverCap over_cap = over_cap_default();
  std::map<std::string, ShellCapability> capabilities;
  Sensory sensory;
  Drive drive;
  Tunnel tunnel;
  friend bool operator==(const Shell&, const Shell&) = default;
};

struct Manifest {
  Adapter adapter;
  std::map<std::string, Hook> hooks;
  Session session;
  std::map<std::string, EnvVar> env;
  std::optional<History> history;
  std::optional<Digest> digest;
  std::optional<Inject> inject;
  std::optional<Io> io;
  std::optional<IdleTranslationBinary> message_idle_translation_binary;
  std::optional<Service> service;
  std::optional<Identity> identity;
  std::optional<Update> update;
  std::optional<Shell> shell;
  std::map<std::string, toml_source::Value> profiles;  // raw overlays, applied by the registry
  toml_source::Table strings;                         // opaque adapter data, read by dot path
  std::vector<Hint> hints;                            // file order: the first match wins
  // `[io]` present with shortform parsing on.
  bool shortform_enabled() const { return io && io->shortform_enabled(); }
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The session with no directory and no role (a missing [session]).
inline Session session_default() { return {}; }

}  // namespace kiv::manifest

// ---- Declarations ----

namespace kiv::rec {

template <>
struct Enum<manifest::AdapterKind> {
  static constexpr std::string_view name = "AdapterKind";
  static constexpr std::array words = {std::pair{manifest::AdapterKind::Harness, std::string_view{"harness"}},
                                       std::pair{manifest::AdapterKind::Shell, std::string_view{"shell"}}};
};
template <>
struct Enum<manifest::EnvDirection> {
  static constexpr std::string_view name = "EnvDirection";
  static constexpr std::array words = {std::pair{manifest::EnvDirection::Inject, std::string_view{"inject"}},
                                       std::pair{manifest::EnvDirection::Read, std::string_view{"read"}}};
};
template <>
struct Enum<manifest::HistoryStrategy> {
  static constexpr std::string_view name = "HistoryStrategy";
  static constexpr std::array words = {
      std::pair{manifest::HistoryStrategy::Fetcher, std::string_view{"fetcher"}},
      std::pair{manifest::HistoryStrategy::LocateNormalize, std::string_view{"locate_normalize"}},
      std::pair{manifest::HistoryStrategy::Native, std::string_view{"native"}}};
  static constexpr std::array docs = {
      std::string_view{"Pull: kiv-core runs the adapter's `fetcher`, which prints normalised history."},
      std::string_view{"kiv-core locates the raw transcript (`locate_template`) and has `normalize_command` "
                       "normalise it."},
      std::string_view{"The adapter pushes normalised history through `kiv api history-log`; kiv-core keeps it "
                       "in the endpoint's history.log and reads it back."}};
};
template <>
struct Enum<manifest::DigestStrategy> {
  static constexpr std::string_view name = "DigestStrategy";
  static constexpr std::string_view doc =
      "Which side locates the transcript for the digest extractor, mirroring the locate/normalise split of "
      "`HistoryStrategy`. kiv-core feeds a `fetcher` extractor only the harness-neutral inputs it owns (the "
      "session id, the endpoint's working directory and the captured `[env]` read variables), never a "
      "harness-specific project name.";
  static constexpr std::array words = {
      std::pair{manifest::DigestStrategy::LocateNormalize, std::string_view{"locate_normalize"}},
      std::pair{manifest::DigestStrategy::Fetcher, std::string_view{"fetcher"}}};
  static constexpr std::array docs = {
      std::string_view{"The default: kiv-core resolves the one source template to a file, reads it and writes "
                       "its bytes to the extractor's standard input; fits a single file whose path can be "
                       "templated."},
      std::string_view{"The extractor locates, reads and emits the records by itself; kiv-core only runs it "
                       "within its budget and consumes its output; for layouts no single template expresses."}};
};
template <>
struct Enum<manifest::InjectMethod> {
  static constexpr std::string_view name = "InjectMethod";
  static constexpr std::array words = {std::pair{manifest::InjectMethod::Pty, std::string_view{"pty"}},
                                       std::pair{manifest::InjectMethod::Hook, std::string_view{"hook"}},
                                       std::pair{manifest::InjectMethod::Relay, std::string_view{"relay"}},
                                       std::pair{manifest::InjectMethod::Http, std::string_view{"http"}}};
};
template <>
struct Enum<manifest::ServiceStart> {
  static constexpr std::string_view name = "ServiceStart";
  static constexpr std::string_view doc = "`[service].start` — the reconcile trigger.";
  static constexpr std::array words = {std::pair{manifest::ServiceStart::Boot, std::string_view{"boot"}},
                                       std::pair{manifest::ServiceStart::Bind, std::string_view{"bind"}}};
  static constexpr std::array docs = {
      std::string_view{"A desired state, not an event: the supervisor reconciles the service towards running at "
                       "every trigger (daemon start, registration, the release of an update's hold, the first "
                       "shell bind)."},
      std::string_view{"Lazy: the service starts at the adapter's first shell bind; other triggers leave it "
                       "stopped as deferred; once running it is supervised like `boot`."}};
};
template <>
struct Enum<manifest::SessionIdSource> {
  static constexpr std::string_view name = "SessionIdSource";
  static constexpr std::array words = {
      std::pair{manifest::SessionIdSource::PostSpawn, std::string_view{"post_spawn"}},
      std::pair{manifest::SessionIdSource::UuidInject, std::string_view{"uuid_inject"}}};
  static constexpr std::array docs = {
      std::string_view{"The session id is discovered after the spawn, from the process tree or through a "
                       "hand-off from a wrapper."},
      std::string_view{"The session id is a UUID handed to the harness, which echoes it back."}};
};
template <>
struct Enum<manifest::Transport> {
  static constexpr std::string_view name = "Transport";
  static constexpr std::string_view doc =
      "The fetch transport of the `gh_release` avenue and of `adapter add --release`: how kiv-core retrieves the "
      "release asset's bytes and the latest release's version.";
  static constexpr std::array words = {std::pair{manifest::Transport::Https, std::string_view{"https"}},
                                       std::pair{manifest::Transport::Gh, std::string_view{"gh"}},
                                       std::pair{manifest::Transport::Auto, std::string_view{"auto"}}};
  static constexpr std::array docs = {
      std::string_view{"Direct HTTPS requests to the code host's release interface: the path for public "
                       "repositories."},
      std::string_view{"The code host's authorised command-line client `gh`: the path for private repositories; "
                       "kiv-core keeps no token."},
      std::string_view{"The default: `gh` when it is installed and logged in, else `https`."}};
};
template <>
struct Enum<manifest::UpdateAvenue> {
  static constexpr std::string_view name = "UpdateAvenue";
  static constexpr std::array words = {
      std::pair{manifest::UpdateAvenue::Delegated, std::string_view{"delegated"}},
      std::pair{manifest::UpdateAvenue::FilePull, std::string_view{"file_pull"}},
      std::pair{manifest::UpdateAvenue::GhRelease, std::string_view{"gh_release"}}};
  static constexpr std::array docs = {
      std::string_view{"The adapter's own updater does the work: kiv-core runs `command`."},
      std::string_view{"kiv-core pulls files from a repository (`repo`, `path_regex`), verified against "
                       "`signing_key`."},
      std::string_view{"kiv-core ships updates from the adapter's own GitHub releases of `repo`: a newer "
                       "release's archive is fetched, verified against `signing_key` when one is declared, and "
                       "registered again."}};
};
template <>
struct Enum<manifest::Broadcast> {
  static constexpr std::string_view name = "Broadcast";
  static constexpr std::array words = {std::pair{manifest::Broadcast::Subnet, std::string_view{"subnet"}},
                                       std::pair{manifest::Broadcast::SameNode, std::string_view{"same-node"}},
                                       std::pair{manifest::Broadcast::None, std::string_view{"none"}}};
};
template <>
struct Enum<manifest::CommandReceipt> {
  static constexpr std::string_view name = "CommandReceipt";
  static constexpr std::array words = {std::pair{manifest::CommandReceipt::Http, std::string_view{"http"}},
                                       std::pair{manifest::CommandReceipt::Stdin, std::string_view{"stdin"}},
                                       std::pair{manifest::CommandReceipt::Relay, std::string_view{"relay"}}};
};
template <>
struct Enum<manifest::ShellApproval> {
  static constexpr std::string_view name = "ShellApproval";
  static constexpr std::string_view doc =
      "The approval mode of a spawn or act gate, on the consent plumbing: `remembered` asks and may write a "
      "persistent grant; `always` asks every time and writes none.";
  static constexpr std::array words = {
      std::pair{manifest::ShellApproval::None, std::string_view{"none"}},
      std::pair{manifest::ShellApproval::Remembered, std::string_view{"remembered"}},
      std::pair{manifest::ShellApproval::Always, std::string_view{"always"}}};
  static constexpr std::array docs = {
      std::string_view{"No approval; the default."},
      std::string_view{"Ask; an allow-always answer writes a persistent grant that later spawns or acts pass on."},
      std::string_view{"Ask every time; allow-always is not offered and no grant is written."}};
};
template <>
struct Enum<manifest::OverCap> {
  static constexpr std::string_view name = "OverCap";
  static constexpr std::string_view doc =
      "What a spawn does when the owner is at its `max_instances_per_owner` ceiling.";
  static constexpr std::array words = {std::pair{manifest::OverCap::Reject, std::string_view{"reject"}},
                                       std::pair{manifest::OverCap::Approve, std::string_view{"approve"}}};
  static constexpr std::array docs = {
      std::string_view{"Refuse the spawn outright; the default."},
      std::string_view{"The spawn needs an approval of its own, asked each time; the ceiling is not raised."}};
};

template <>
struct Record<manifest::Adapter> {
  using T = manifest::Adapter;
  static constexpr std::string_view name = "Adapter";
  static constexpr std::string_view doc = "`[adapter]` — the manifest's header: name, kind, version and registration data.";
  static constexpr auto fields = std::tuple{
      field("name", &T::name).doc("The adapter's name: its identity in the registry and in `name[:profile]` selectors."),
      field("kind", &T::kind).or_default().doc("`harness` hosts agents; `shell` provides a driven surface."),
      field("version", &T::version).doc("The adapter's own version."),
      field("min_kiv_core_version", &T::min_kiv_core_version)
          .doc("The lowest kiv-core version this adapter accepts (a dotted version)."),
      field("hostable_types", &T::hostable_types).or_default().skip_if_default()
          .doc("The endpoint types this adapter can host, e.g. `LiveAgent` or `Worker`."),
      field("shortcut_basename", &T::shortcut_basename)
          .doc("Basename of the picker's `<basename>-<id>` launcher shortcut; `kiv` when absent or blank."),
      field("web_short_path", &T::web_short_path)
          .doc("The served name of the adapter's core-owned `web/` root, in place of the adapter's name."),
      field("host_binaries", &T::host_binaries).or_default().skip_if_default()
          .doc("Harness executable basenames a `kind = \"harness\"` adapter hosts agents inside: the match key "
               "of bind-time adapter resolution.")};
};
template <>
struct Record<manifest::Hook> {
  using T = manifest::Hook;
  static constexpr std::string_view name = "Hook";
  static constexpr std::string_view doc = "One inbound harness hook: the `kiv api` command line the harness fires for the event.";
  static constexpr auto fields = std::tuple{
      field("fires", &T::fires).doc("The opaque `kiv api` command line the harness invokes for this event."),
      field("reads", &T::reads).or_default().skip_if_default().doc("The standard-input fields the hook maps."),
      field("can_inject", &T::can_inject).or_default()
          .doc("Whether this hook can inject context into the agent; false falls back to a sentinel or the relay.")};
};
template <>
struct Record<manifest::Hint> {
  using T = manifest::Hint;
  static constexpr std::string_view name = "Hint";
  static constexpr std::string_view doc = "A once-per-session keyword hint; the first matching entry wins.";
  static constexpr auto fields = std::tuple{
      field("keywords", &T::keywords).or_default().skip_if_default()
          .doc("Keywords that fire the hint: case-insensitive substrings, or patterns with `regex = true`."),
      field("text", &T::text).doc("The text surfaced when a keyword matches."),
      field("regex", &T::regex).or_default().doc("Treat `keywords` as regular expressions instead of substrings.")};
};
template <>
struct Record<manifest::SessionRole> {
  using T = manifest::SessionRole;
  static constexpr std::string_view name = "SessionRole";
  static constexpr std::string_view doc =
      "One opaque outbound command template with its spawn context; model, tools and flags live inside "
      "`command`; no nested tables.";
  static constexpr auto fields = std::tuple{
      field("command", &T::command).doc("The role's command line, with `{key}` placeholders."),
      field("cwd", &T::cwd),
      field("recursion_guard_env", &T::recursion_guard_env)
          .doc("A variable set to \"1\" for the role's process so the child's own hooks bail out."),
      field("detach", &T::detach).or_default(),
      field("env_remove", &T::env_remove).or_default().skip_if_default()
          .doc("Variables removed from the environment the role's process inherits."),
      field("keys", &T::keys).or_default().skip_if_default()
          .doc("The substitution keys kiv-core guarantees to fill for this role."),
      field("invocation_budget_secs", &T::invocation_budget_secs)
          .doc("The longest a bounded run of this role may take, in seconds (at most 300 are granted).")};
};
template <>
struct Record<manifest::Session> {
  using T = manifest::Session;
  static constexpr std::string_view name = "Session";
  static constexpr std::string_view doc =
      "`[session]` — the watched drop directories beside the fixed set of `[session.<role>]` command templates.";
  static constexpr auto fields = std::tuple{
      field("commune_dir", &T::commune_dir),
      field("signoff_dir", &T::signoff_dir),
      field("self", &T::self),
      field("resume", &T::resume).doc("The native resume of the agent's own session; latest-only."),
      field("psyche_init", &T::psyche_init),
      field("psyche_resume", &T::psyche_resume),
      field("echo_commune", &T::echo_commune),
      field("signoff", &T::signoff),
      field("notif", &T::notif).doc("The endpoint's native notification render, spawned detached.")};
};
template <>
struct Record<manifest::EnvVar> {
  using T = manifest::EnvVar;
  static constexpr std::string_view name = "EnvVar";
  static constexpr std::string_view doc = "A single environment-variable directive.";
  static constexpr auto fields = std::tuple{
      field("direction", &T::direction),
      field("value", &T::value)
          .doc("For `inject` the value (with `{key}` placeholders); for `read` the value used when none was captured."),
      field("channel", &T::channel).doc("The injection channel of a harness-hosted session.")};
};
template <>
struct Record<manifest::History> {
  using T = manifest::History;
  static constexpr std::string_view name = "History";
  static constexpr std::string_view doc = "`[history]` — transcript access strategy.";
  static constexpr auto fields = std::tuple{
      field("strategy", &T::strategy).doc("Which side produces the history."),
      field("fetcher", &T::fetcher).doc("`fetcher`: the adapter command that prints the normalised history."),
      field("locate_template", &T::locate_template)
          .doc("`locate_normalize`: where the raw transcript lives; also the default file of `[digest]`."),
      field("normalize_command", &T::normalize_command)
          .doc("`locate_normalize`: the command that normalises the raw transcript given on its standard input.")};
};
template <>
struct Record<manifest::Digest> {
  using T = manifest::Digest;
  static constexpr std::string_view name = "Digest";
  static constexpr std::string_view doc =
      "`[digest]` — the adapter's session-digest extractor, distinct from `[history]`: an imperative command, "
      "native log in, digest records out; it reads the file `[history]` locates unless `source` says otherwise, "
      "and carries the adapter's presentation defaults.";
  static constexpr auto fields = std::tuple{
      field("strategy", &T::strategy).or_default().doc("Which side locates the transcript."),
      field("extractor", &T::extractor)
          .doc("The opaque extractor command: one digest record per line of its standard output."),
      field("source", &T::source)
          .doc("`locate_normalize` only: the template of the log file to read; absent reuses "
               "`[history].locate_template`."),
      field("window_turns", &T::window_turns).doc("Default window depth of a digest, in user turns."),
      field("arg_truncation", &T::arg_truncation).doc("Default truncation width of a tool call's arguments."),
      field("sprint_collapse", &T::sprint_collapse)
          .doc("Default for collapsing consecutive tool records into one sprint.")};
};
template <>
struct Record<manifest::Inject> {
  using T = manifest::Inject;
  static constexpr std::string_view name = "Inject";
  static constexpr std::string_view doc = "`[inject]` — the input methods accepted per activity state.";
  static constexpr auto fields = std::tuple{
      field("activity", &T::activity).or_default().skip_if_default()
          .doc("Methods while the session is active (mid-turn); empty means `hook` alone."),
      field("idle", &T::idle).or_default().skip_if_default()
          .doc("Methods while the session is idle; empty means `hook` alone.")};
};
template <>
struct Record<manifest::NowSignalSpec> {
  using T = manifest::NowSignalSpec;
  static constexpr std::string_view name = "NowSignalSpec";
  static constexpr std::string_view doc = "`[io.now_signal]` — the adapter's tuning of the now-signal block.";
  static constexpr auto fields = std::tuple{
      field("only", &T::only).or_default().skip_if_default()
          .doc("When not empty, the only categories to render."),
      field("without", &T::without).or_default().skip_if_default().doc("Categories to suppress."),
      field("max_lines", &T::max_lines).doc("A non-negative integer: the lines shown per category and poll.")};
};
template <>
struct Record<manifest::Io> {
  using T = manifest::Io;
  static constexpr std::string_view name = "Io";
  static constexpr std::string_view doc = "`[io]` — the adapter's I/O-funnel compliance declaration.";
  static constexpr auto fields = std::tuple{
      field("compliance", &T::compliance).or_default()
          .doc("The adapter's own ingest parsers are gone, so kiv-core may parse its ingest."),
      field("shortform", &T::shortform)
          .doc("With compliance, false turns off kiv-core's shortform parsing (dispatch tags and seal mints)."),
      field("now_signal", &T::now_signal).doc("Standing tuning of the now-signal block.")};
};
template <>
struct Record<manifest::IdleTranslationBinary> {
  using T = manifest::IdleTranslationBinary;
  static constexpr std::string_view name = "IdleTranslationBinary";
  static constexpr std::string_view doc =
      "`[message-idle-translation-binary]` — the optional filter that turns a message for an idle session into "
      "keystrokes; a table so that later keys degrade gracefully.";
  static constexpr auto fields = std::tuple{
      field("command", &T::command)
          .doc("The program and its arguments, with `{adapter_dir}` and `{adapter_name}` placeholders."),
      field("path", &T::path).doc("Deprecated: the bare program path, never split or substituted.")};
};
template <>
struct Record<manifest::Service> {
  using T = manifest::Service;
  static constexpr std::string_view name = "Service";
  static constexpr std::string_view doc =
      "`[service]` — one resident program the daemon supervises for the adapter, whatever its kind; unknown "
      "keys are accepted so newer adapters load on older nodes.";
  static constexpr auto fields = std::tuple{
      field("command", &T::command)
          .doc("The command the daemon spawns, with `{adapter_dir}` and `{adapter_name}` substituted."),
      field("start", &T::start).doc("When the supervisor reconciles the service towards running."),
      field("stop_grace_ms", &T::stop_grace_ms).or_default()
          .doc("How long a cooperative stop may take before the service is killed, in milliseconds.")};
};
template <>
struct Record<manifest::Identity> {
  using T = manifest::Identity;
  static constexpr std::string_view name = "Identity";
  static constexpr std::string_view doc = "`[identity]` — how the harness's session id is obtained.";
  static constexpr auto fields = std::tuple{
      field("session_id_source", &T::session_id_source),
      field("parent_ancestor_name", &T::parent_ancestor_name)
          .doc("The process-tree anchor name used when no session id is available.")};
};
template <>
struct Record<manifest::UpdatePost> {
  using T = manifest::UpdatePost;
  static constexpr std::string_view name = "UpdatePost";
  static constexpr std::string_view doc =
      "`[update.post]` — a post-update step of no avenue: it runs after the avenue resolved, every time, gets "
      "the outcome as one JSON line, settles the notice by its standard output and never rolls back a pull.";
  static constexpr auto fields = std::tuple{
      field("command", &T::command)
          .doc("The command run after the pull, with `{adapter_dir}` and `{adapter_name}` substituted."),
      field("self_verifies", &T::self_verifies).or_default()
          .doc("The step attests that it verifies what it installs (attestation only).")};
};
template <>
struct Record<manifest::Update> {
  using T = manifest::Update;
  static constexpr std::string_view name = "Update";
  static constexpr std::string_view doc = "`[update]` — the adapter's self-update directive.";
  static constexpr auto fields = std::tuple{
      field("avenue", &T::avenue),
      field("command", &T::command).doc("`delegated`: the adapter's own updater command."),
      field("repo", &T::repo).doc("`file_pull` and `gh_release`: the source repository (`user/repo`)."),
      field("path_regex", &T::path_regex).doc("`file_pull`: selects the paths to pull."),
      field("asset", &T::asset).doc("`gh_release`: the release asset to fetch; `adapter.kiv` when absent."),
      field("signing_key", &T::signing_key)
          .doc("The adapter's Ed25519 content-signing key, 64 hexadecimal digits."),
      field("self_verifies", &T::self_verifies).or_default()
          .doc("`delegated`: the adapter attests that its updater verifies what it installs."),
      field("uninstall", &T::uninstall).doc("The inverse of installation, run by a forced `adapter remove`."),
      field("message", &T::message).doc("A notice shown only when an update was actually applied."),
      field("post", &T::post).doc("The post-update step."),
      field("transport", &T::transport).or_default().skip_if_default()
          .doc("`gh_release`: how the release is fetched.")};
};
template <>
struct Record<manifest::ShellCapability> {
  using T = manifest::ShellCapability;
  static constexpr std::string_view name = "ShellCapability";
  static constexpr std::string_view doc =
      "One entry of `[shell.capabilities]`: a command and its argument names, with an act gate of its own and a "
      "class key that scopes a remembered grant finer than the op.";
  static constexpr auto fields = std::tuple{
      field("args", &T::args).or_default().skip_if_default(),
      field("require_approval", &T::require_approval).or_default().skip_if_default()
          .doc("The act gate, applied to every use of this op."),
      field("class_key", &T::class_key)
          .doc("A grant qualifier: a remembered approval is written per owner, class and node.")};
};
template <>
struct Record<manifest::Sensory> {
  using T = manifest::Sensory;
  static constexpr std::string_view name = "Sensory";
  static constexpr std::string_view doc = "The payload types a shell may emit towards its owner's live session.";
  static constexpr auto fields = std::tuple{field("types", &T::types).or_default().skip_if_default()};
};
template <>
struct Record<manifest::Drive> {
  using T = manifest::Drive;
  static constexpr std::string_view name = "Drive";
  static constexpr std::string_view doc =
      "The payload types an agent may push to a shell: the owner-to-shell mirror of `Sensory`, latest-wins and "
      "never spooled.";
  static constexpr auto fields = std::tuple{field("types", &T::types).or_default().skip_if_default()};
};
template <>
struct Record<manifest::Tunnel> {
  using T = manifest::Tunnel;
  static constexpr std::string_view name = "Tunnel";
  static constexpr std::string_view doc =
      "The opt-in for the opaque byte tunnel: a reliable, ordered stream pair bound to the owner-instance link, "
      "carrying a wire protocol kiv-core never reinterprets; a link-break closes it.";
  static constexpr auto fields = std::tuple{
      field("enable", &T::enable).or_default().doc("Whether the instance opens the tunnel when its link comes up."),
      field("protocol", &T::protocol).doc("A diagnostic label of the carried wire protocol, never interpreted.")};
};
template <>
struct Record<manifest::Shell> {
  using T = manifest::Shell;
  static constexpr std::string_view name = "Shell";
  static constexpr std::string_view doc = "`[shell]` — the body of a `kind = \"shell\"` adapter: a driven surface.";
  static constexpr auto fields = std::tuple{
      field("spawn", &T::spawn).doc("The command that starts one instance's program."),
      field("ephemeral", &T::ephemeral).or_default()
          .doc("A closed instance is torn down instead of going offline."),
      field("broadcast", &T::broadcast),
      field("command_receipt", &T::command_receipt)
          .doc("How an instance's program receives commands; absent behaves as `relay`."),
      field("pre_close", &T::pre_close).doc("An instruction delivered to the running program when its instance closes."),
      field("close_timeout_ms", &T::close_timeout_ms)
          .doc("The graceful-termination window after the pre-close instruction, in milliseconds."),
      field("persistent", &T::persistent).or_default()
          .doc("The instance is brought online whenever its owner endpoint is."),
      field("wake_command", &T::wake_command)
          .doc("A watcher run while an instance is offline; its exit revives the instance."),
      field("can_shutdown", &T::can_shutdown).or_default()
          .doc("An instance may suspend its owner through `api owner-shutdown`."),
      field("require_approval", &T::require_approval).or_default().skip_if_default()
          .doc("The spawn gate, a floor that a profile may only tighten."),
      field("max_instances_per_owner", &T::max_instances_per_owner)
          .doc("The ceiling on instances of this adapter one owner may hold; absent means unlimited."),
      field("over_cap", &T::over_cap).or_default().skip_if_default().doc("What a spawn at the ceiling does."),
      field("capabilities", &T::capabilities).or_default().skip_if_default()
          .doc("The command vocabulary from agent to shell, keyed by op."),
      field("sensory", &T::sensory).or_default().skip_if_default().doc("The sensory vocabulary, shell to agent."),
      field("drive", &T::drive).or_default().skip_if_default().doc("The drive vocabulary, agent to shell."),
      field("tunnel", &T::tunnel).or_default().skip_if_default().doc("The byte tunnel opt-in.")};
};
template <>
struct Record<manifest::Manifest> {
  using T = manifest::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr std::string_view doc = "An adapter's `manifest.toml`: how the adapter describes itself to kiv-core.";
  static constexpr auto fields = std::tuple{
      field("adapter", &T::adapter).doc("The adapter's header."),
      field("hooks", &T::hooks).or_default().skip_if_default().doc("The inbound hook table, keyed by harness event."),
      field("session", &T::session).or_default().skip_if_default()
          .doc("Watched directories and the session-role command templates."),
      field("env", &T::env).or_default().skip_if_default().doc("The inject/read table of environment variables."),
      field("history", &T::history),
      field("digest", &T::digest).doc("The adapter-declared session-digest extractor seam."),
      field("inject", &T::inject).doc("Input-injection methods per activity state."),
      field("io", &T::io).doc("I/O-funnel compliance; when absent kiv-core parses nothing of the adapter's ingest."),
      field("message-idle-translation-binary", &T::message_idle_translation_binary)
          .doc("The optional idle-delivery translation program; without it idle deliveries are spooled."),
      field("service", &T::service)
          .doc("The resident service the daemon supervises for this adapter, independent of its kind."),
      field("identity", &T::identity).doc("How the harness's session id is obtained."),
      field("update", &T::update).doc("How the adapter updates itself."),
      field("shell", &T::shell).doc("The shell body; present exactly for `kind = \"shell\"`."),
      field("profiles", &T::profiles).or_default().skip_if_default()
          .doc("Shipped profile overlays: sparse trees whose leaves replace the manifest's."),
      field("strings", &T::strings).or_default().skip_if_default()
          .doc("Opaque adapter data read by dot path; never run."),
      field("hints", &T::hints).or_default().skip_if_default()
          .doc("Once-per-session keyword hints, in order: the first match wins.")};
};

}  // namespace kiv::rec
