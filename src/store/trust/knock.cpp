#include "store/trust/knock.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/record.hpp"
#include "store/trust/access_file.hpp"
#include "store/mechanics/docfile.hpp"
#include "store/node/perch.hpp"

namespace kiv::knock {
namespace {

// A pre-authorisation as read: its key may be spelled "knock_id" (the older
// name), and an object carrying both spellings is refused as a duplicate.
struct PreAuthDoc {
  PreAuthKey kind = PreAuthKey::Knock;
  std::optional<std::string> key_id;
  std::optional<std::string> knock_id;
  PreAuthSide side = PreAuthSide::OpensOwnSide;
  std::string owner;
  std::string subject;
  std::vector<std::string> surfaces;
  std::string answerer_node;
  bool consumed = false;
};

struct KnockStoreDoc {
  std::vector<Knock> knocks;
  std::vector<KnockCode> codes;
  std::vector<ArrivalRow> arrivals;
  std::vector<PreAuthDoc> pre_auths;
  std::vector<ConsumedExchange> consumed_exchanges;
};

}  // namespace
}  // namespace kiv::knock

namespace kiv::rec {

using namespace kiv::knock;

template <>
struct Enum<KnockState> {
  static constexpr std::array words = {std::pair{KnockState::Pending, std::string_view{"pending"}},
                                       std::pair{KnockState::Approved, std::string_view{"approved"}},
                                       std::pair{KnockState::Denied, std::string_view{"denied"}},
                                       std::pair{KnockState::Expired, std::string_view{"expired"}}};
};
template <>
struct Enum<TargetTier> {
  static constexpr std::array words = {std::pair{TargetTier::Endpoint, std::string_view{"endpoint"}},
                                       std::pair{TargetTier::Node, std::string_view{"node"}}};
};
template <>
struct Enum<KnockProvenance> {
  static constexpr std::array words = {
      std::pair{KnockProvenance::HandshakeStamped, std::string_view{"handshake-stamped"}},
      std::pair{KnockProvenance::RedeemMutualRequest, std::string_view{"redeem-mutual-request"}}};
};
template <>
struct Enum<Directionality> {
  static constexpr std::array words = {std::pair{Directionality::OneWay, std::string_view{"one-way"}},
                                       std::pair{Directionality::Mutual, std::string_view{"mutual"}}};
};
template <>
struct Enum<CodeForm> {
  static constexpr std::array words = {std::pair{CodeForm::Legacy, std::string_view{"legacy"}},
                                       std::pair{CodeForm::Sealed, std::string_view{"sealed"}}};
};
template <>
struct Enum<PreAuthKey> {
  static constexpr std::array words = {std::pair{PreAuthKey::Knock, std::string_view{"knock"}},
                                       std::pair{PreAuthKey::Code, std::string_view{"code"}}};
};
template <>
struct Enum<PreAuthSide> {
  static constexpr std::array words = {std::pair{PreAuthSide::OpensOwnSide, std::string_view{"opens-own-side"}},
                                       std::pair{PreAuthSide::RequestsReverse, std::string_view{"requests-reverse"}}};
};

template <>
struct Record<Knock> {
  static constexpr std::string_view name = "Knock";
  static constexpr auto fields = std::tuple{
      field("id", &Knock::id),
      field("knocker", &Knock::knocker),
      field("knocker_node", &Knock::knocker_node),
      field("target", &Knock::target),
      field("tier", &Knock::tier),
      field("surfaces", &Knock::surfaces).or_default().skip_if_default(),
      field("mutual", &Knock::mutual).or_default().skip_if_default(),
      field("outbound", &Knock::outbound).or_default().skip_if_default(),
      field("target_node", &Knock::target_node),
      field("receipt_ms", &Knock::receipt_ms),
      field("as_user", &Knock::as_user).or_default().skip_if_default(),
      field("created_ms", &Knock::created_ms),
      field("expires_ms", &Knock::expires_ms),
      field("state", &Knock::state),
      field("answered", &Knock::answered),
      field("provenance", &Knock::provenance).or_default()};
};
template <>
struct Record<MonicImprint> {
  static constexpr std::string_view name = "MonicImprint";
  static constexpr auto fields = std::tuple{field("owner", &MonicImprint::owner), field("text", &MonicImprint::text)};
};
template <>
struct Record<KnockCode> {
  static constexpr std::string_view name = "KnockCode";
  static constexpr auto fields = std::tuple{
      field("code", &KnockCode::code),
      field("target", &KnockCode::target),
      field("tier", &KnockCode::tier),
      field("surfaces", &KnockCode::surfaces).or_default().skip_if_default(),
      field("created_ms", &KnockCode::created_ms),
      field("expires_ms", &KnockCode::expires_ms),
      field("consumed_by", &KnockCode::consumed_by),
      field("monic", &KnockCode::monic),
      field("directionality", &KnockCode::directionality).or_default(),
      field("form", &KnockCode::form).or_default(),
      field("admit_node", &KnockCode::admit_node).or_default()};
};
template <>
struct Record<ArrivalRow> {
  static constexpr std::string_view name = "ArrivalRow";
  static constexpr auto fields = std::tuple{field("node", &ArrivalRow::node), field("ts_ms", &ArrivalRow::ts_ms)};
};
template <>
struct Record<MutualPreAuth> {
  static constexpr std::string_view name = "MutualPreAuth";
  static constexpr auto fields = std::tuple{
      field("kind", &MutualPreAuth::kind).or_default(),
      field("key_id", &MutualPreAuth::key_id),
      field("side", &MutualPreAuth::side).or_default(),
      field("owner", &MutualPreAuth::owner),
      field("subject", &MutualPreAuth::subject),
      field("surfaces", &MutualPreAuth::surfaces).or_default().skip_if_default(),
      field("answerer_node", &MutualPreAuth::answerer_node).or_default().skip_if_default(),
      field("consumed", &MutualPreAuth::consumed).or_default().skip_if_default()};
};
template <>
struct Record<PreAuthDoc> {
  static constexpr std::string_view name = "MutualPreAuth";
  static constexpr auto fields = std::tuple{
      field("kind", &PreAuthDoc::kind).or_default(),
      field("key_id", &PreAuthDoc::key_id),
      field("knock_id", &PreAuthDoc::knock_id),
      field("side", &PreAuthDoc::side).or_default(),
      field("owner", &PreAuthDoc::owner),
      field("subject", &PreAuthDoc::subject),
      field("surfaces", &PreAuthDoc::surfaces).or_default(),
      field("answerer_node", &PreAuthDoc::answerer_node).or_default(),
      field("consumed", &PreAuthDoc::consumed).or_default()};
};
template <>
struct Record<ConsumedExchange> {
  static constexpr std::string_view name = "ConsumedExchange";
  static constexpr auto fields = std::tuple{
      field("code", &ConsumedExchange::code), field("rec_id", &ConsumedExchange::rec_id),
      field("redeemer", &ConsumedExchange::redeemer), field("origin_node", &ConsumedExchange::origin_node),
      field("reverse_requested", &ConsumedExchange::reverse_requested)};
};
template <>
struct Record<KnockStore> {
  static constexpr std::string_view name = "KnockStore";
  static constexpr auto fields = std::tuple{
      field("knocks", &KnockStore::knocks).or_default().skip_if_default(),
      field("codes", &KnockStore::codes).or_default().skip_if_default(),
      field("arrivals", &KnockStore::arrivals).or_default().skip_if_default(),
      field("pre_auths", &KnockStore::pre_auths).or_default().skip_if_default(),
      field("consumed_exchanges", &KnockStore::consumed_exchanges).or_default().skip_if_default()};
};
template <>
struct Record<KnockStoreDoc> {
  static constexpr std::string_view name = "KnockStore";
  static constexpr auto fields = std::tuple{field("knocks", &KnockStoreDoc::knocks).or_default(),
                                            field("codes", &KnockStoreDoc::codes).or_default(),
                                            field("arrivals", &KnockStoreDoc::arrivals).or_default(),
                                            field("pre_auths", &KnockStoreDoc::pre_auths).or_default(),
                                            field("consumed_exchanges", &KnockStoreDoc::consumed_exchanges).or_default()};
};

}  // namespace kiv::rec

namespace kiv::knock {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSealedCodeDigits = 20;
constexpr std::size_t kLegacyCodeMinDigits = 32;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::expected<MutualPreAuth, std::string> pre_auth_from(PreAuthDoc& d) {
  if (d.key_id && d.knock_id) return std::unexpected("duplicate field `key_id`");
  if (!d.key_id && !d.knock_id) return std::unexpected("missing field `key_id`");
  return MutualPreAuth{d.kind,          d.key_id ? std::move(*d.key_id) : std::move(*d.knock_id),
                       d.side,          std::move(d.owner),
                       std::move(d.subject), std::move(d.surfaces),
                       std::move(d.answerer_node), d.consumed};
}

Error unreadable(const fs::path& path, std::string message) {
  return Error{Error::Kind::Unreadable, path.string(), std::move(message)};
}

}  // namespace

bool secret_is_well_formed(const KnockCode& code) {
  const auto n = code.code.size();
  const bool length_ok = code.form == CodeForm::Sealed ? n == kSealedCodeDigits : n >= kLegacyCodeMinDigits;
  return length_ok && std::ranges::all_of(code.code, is_hex_digit);
}

std::string Error::text() const {
  if (kind == Kind::Io) return message;
  return fmt::format(
      "knock inbox at {} could not be read ({}) \u2014 pending knocks cannot be listed or answered until it is "
      "repaired",
      path, message);
}

std::string serialize_knock_store(const KnockStore& store) { return rec::write_pretty(store); }

std::expected<KnockStore, std::string> parse_knock_store(std::string_view text) {
  auto doc = rec::read<KnockStoreDoc>(text);
  if (!doc) return std::unexpected(doc.error().text());
  KnockStore store{std::move(doc->knocks), std::move(doc->codes), std::move(doc->arrivals), {},
                   std::move(doc->consumed_exchanges)};
  for (auto& p : doc->pre_auths) {
    auto pre_auth = pre_auth_from(p);
    if (!pre_auth) return std::unexpected(pre_auth.error());
    store.pre_auths.push_back(std::move(*pre_auth));
  }
  return store;
}

fs::path knocks_path() { return perch::knocks_path(); }

std::expected<KnockStore, Error> load_knock_store_from(const fs::path& path) {
  auto text = docfile::read_text(path);
  if (!text) {
    switch (text.error().fail) {
      case docfile::TextFail::NotFound: return KnockStore{};
      case docfile::TextFail::NotUtf8: return std::unexpected(unreadable(path, "stream did not contain valid UTF-8"));
      case docfile::TextFail::Unreadable: return std::unexpected(unreadable(path, text.error().os.text()));
    }
  }
  auto store = parse_knock_store(*text);
  if (!store) return std::unexpected(unreadable(path, store.error()));
  return std::move(*store);
}

std::expected<KnockStore, Error> load_knock_store() { return load_knock_store_from(knocks_path()); }

KnockStore load_knock_store_or_empty() { return load_knock_store().value_or(KnockStore{}); }

std::expected<void, Error> save_knock_store_to(const KnockStore& store, const fs::path& path) {
  if (auto written = access::replace_document(path, serialize_knock_store(store)); !written)
    return std::unexpected(Error{Error::Kind::Io, path.string(), written.error()});
  return {};
}

std::expected<void, Error> save_knock_store(const KnockStore& store) { return save_knock_store_to(store, knocks_path()); }

std::expected<bool, Error> update_knock_store_at(const fs::path& path, const std::function<bool(KnockStore&)>& change) {
  auto lock = access::lock_document(path);
  if (!lock) return std::unexpected(Error{Error::Kind::Io, path.string(), lock.error()});
  auto store = load_knock_store_from(path);
  if (!store) return std::unexpected(store.error());
  if (!change(*store)) return false;
  if (auto saved = save_knock_store_to(*store, path); !saved) return std::unexpected(saved.error());
  return true;
}

std::expected<bool, Error> update_knock_store(const std::function<bool(KnockStore&)>& change) {
  return update_knock_store_at(knocks_path(), change);
}

}  // namespace kiv::knock
