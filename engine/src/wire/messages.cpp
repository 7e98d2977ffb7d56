/*
 * Converts protobuf messages to and from wire bytes with its own encoder and decoder. A registry,
 * built on first use, derives a decoding plan for each message type of the schema file from its
 * descriptor and pairs the reply types with compile-time codecs, throwing if the two disagree.
 * Decoding walks the payload once and sets fields through reflection as the plan says. Encoding
 * goes over the message twice, first recording nested lengths and then using them up in the same
 * order, so the message must not change between the passes.
 */
#include "wire/messages.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/map.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "util/text.h"

namespace tolvane::messages {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::RepeatedPtrField;

// The values are the low three bits of a field key, which lets read_key cast a checked number
// straight to this type and Key build a key from it.
enum class WireType : std::uint8_t {
  varint = 0,
  sixty_four_bit = 1,
  length_delimited = 2,
  start_group = 3,
  end_group = 4,
  thirty_two_bit = 5,
};

std::string_view wire_type_name(WireType t) {
  switch (t) {
    case WireType::varint:
      return "Varint";
    case WireType::sixty_four_bit:
      return "SixtyFourBit";
    case WireType::length_delimited:
      return "LengthDelimited";
    case WireType::start_group:
      return "StartGroup";
    case WireType::end_group:
      return "EndGroup";
    case WireType::thirty_two_bit:
      return "ThirtyTwoBit";
  }
  return "";
}

// ---- Helpers ----------------------------------------------------------------------------

constexpr std::size_t varint_size(std::uint64_t v) {
  // v | 1 makes zero count as one bit, so it still takes a byte. 300 has 9 significant bits, and
  // (9 + 6) / 7 gives 2 bytes.
  return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7;
}

// Low seven bits go first, with the top bit set on each byte but the last: 300 becomes AC 02.
// There is no bounds check, so the caller must have room for varint_size(v) bytes.
char* put_varint(char* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// What a field holds, as far as the wire cares.
enum class Kind : std::uint8_t {
  string,
  bytes,
  boolean,
  uint32,
  int32,
  int64,
  float64,
  message,
  repeated_string,
  repeated_message,
  string_map,
};

// The default covers strings, bytes and messages, and also the repeated kinds and maps, because
// each of their elements goes out as its own length-delimited value.
constexpr WireType wire_of(Kind k) {
  switch (k) {
    case Kind::boolean:
    case Kind::uint32:
    case Kind::int32:
    case Kind::int64:
      return WireType::varint;
    case Kind::float64:
      return WireType::sixty_four_bit;
    default:
      return WireType::length_delimited;
  }
}

// Throws for a field type with no Kind, such as an enum or a repeated number. That makes building
// the registry fail, so adding such a field to the schema needs a new Kind and a codec member for
// it.
Kind kind_of(const FieldDescriptor* fd) {
  const bool repeated = fd->is_repeated();
  switch (fd->type()) {
    case FieldDescriptor::TYPE_STRING:
      if (!repeated) return Kind::string;
      return Kind::repeated_string;
    case FieldDescriptor::TYPE_BYTES:
      if (!repeated) return Kind::bytes;
      break;
    case FieldDescriptor::TYPE_BOOL:
      if (!repeated) return Kind::boolean;
      break;
    case FieldDescriptor::TYPE_UINT32:
      if (!repeated) return Kind::uint32;
      break;
    case FieldDescriptor::TYPE_INT32:
      if (!repeated) return Kind::int32;
      break;
    case FieldDescriptor::TYPE_INT64:
      if (!repeated) return Kind::int64;
      break;
    case FieldDescriptor::TYPE_DOUBLE:
      if (!repeated) return Kind::float64;
      break;
    case FieldDescriptor::TYPE_MESSAGE:
      // A map field also reports itself as a repeated message, so this test has to come before the
      // choice between repeated and singular.
      if (fd->is_map()) {
        if (fd->message_type()->map_key()->type() == FieldDescriptor::TYPE_STRING &&
            fd->message_type()->map_value()->type() == FieldDescriptor::TYPE_STRING) {
          return Kind::string_map;
        }
        break;
      }
      return repeated ? Kind::repeated_message : Kind::message;
    default:
      break;
  }
  throw std::logic_error("messages: unhandled field " + fd->full_name());
}

// ---- Encoding ---------------------------------------------------------------------------
//
// Every reply, row and stream item has a codec below: its fields in ascending tag order,
// each read through the generated accessor (reflection costs several times more on large
// lists). Two passes: `size` records the length of every nested message in pre-order,
// `write` then emits the bytes into a buffer already sized to the total.

class Sizes {
 public:
  // Keeps a reference, so the vector must outlive this object. The size pass fills it through
  // reserve and set; the write pass reads it from the front through next.
  explicit Sizes(std::vector<std::size_t>& v) : v_(v) {}
  // Hands out an index, not a pointer, because later reservations may move the vector's storage
  // while this slot is still waiting for its value.
  std::size_t reserve() {
    v_.push_back(0);
    return v_.size() - 1;
  }
  void set(std::size_t slot, std::size_t n) { v_[slot] = n; }
  std::size_t next() { return v_[next_++]; }

 private:
  std::vector<std::size_t>& v_;
  std::size_t next_ = 0;
};

// The field key, worked out at compile time: the field number shifted left by three, plus the wire
// type. A length-delimited field 10 gives 82, one byte; field 16 gives 130, which takes two.
template <std::uint32_t Tag, Kind K>
struct Key {
  static constexpr std::uint32_t tag = Tag;
  static constexpr Kind kind = K;
  static constexpr std::uint64_t value =
      (static_cast<std::uint64_t>(Tag) << 3) | static_cast<std::uint64_t>(wire_of(K));
  static constexpr std::size_t len = varint_size(value);
  static char* put(char* p) { return put_varint(p, value); }
};

// Writes varint_size(n) + n bytes for a string of n bytes, the same sum the size functions add up.
char* put_length_delimited(char* p, std::string_view s) {
  p = put_varint(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Declared without a body, so encoding a nested type that has no CODEC line below fails to
// compile.
template <class M>
struct Codec;

// The slot is reserved before the children are sized, which puts a parent's length ahead of
// theirs. For a ResourceEvent, row takes slot 0 and its ref slot 1, although the ref's length is
// known first. The result covers the length prefix and the body; the caller adds the field key.
template <class C>
std::size_t nested_size(const C& c, Sizes& sizes) {
  std::size_t slot = sizes.reserve();
  std::size_t n = Codec<C>::Fields::size(c, sizes);
  sizes.set(slot, n);
  return varint_size(n) + n;
}

// Takes its own length before its fields take theirs, mirroring nested_size. One next() too many
// or too few would give the nested messages after it wrong lengths.
template <class C>
char* write_nested(const C& c, char* p, Sizes& sizes) {
  p = put_varint(p, sizes.next());
  return Codec<C>::Fields::write(c, p, sizes);
}

// string and bytes: written when not empty.
template <std::uint32_t Tag, Kind K, auto Get>
struct Text : Key<Tag, K> {
  using key = Key<Tag, K>;
  template <class M>
  static std::size_t size(const M& m, Sizes&) {
    const std::string& s = (m.*Get)();
    // In this and the other field templates, size and write must leave a field out under the same
    // condition: write does not check the buffer's end, and the buffer is exactly as large as size
    // said.
    return s.empty() ? 0 : key::len + varint_size(s.size()) + s.size();
  }
  template <class M>
  static char* write(const M& m, char* p, Sizes&) {
    const std::string& s = (m.*Get)();
    return s.empty() ? p : put_length_delimited(key::put(p), s);
  }
};

// Written only when true, as the key and one byte 1; a reader takes a missing field as false.
template <std::uint32_t Tag, auto Get>
struct Bool : Key<Tag, Kind::boolean> {
  using key = Key<Tag, Kind::boolean>;
  template <class M>
  static std::size_t size(const M& m, Sizes&) {
    return (m.*Get)() ? key::len + 1 : 0;
  }
  template <class M>
  static char* write(const M& m, char* p, Sizes&) {
    if (!(m.*Get)()) return p;
    p = key::put(p);
    *p++ = 1;
    return p;
  }
};

// uint32, int32 and int64 as varints, written when not 0. A negative int32 is sign-extended to
// 64 bits first, so it always takes ten bytes.
template <std::uint32_t Tag, Kind K, auto Get>
struct Integer : Key<Tag, K> {
  using key = Key<Tag, K>;
  template <class M>
  static std::uint64_t value(const M& m) {
    // The whole uint32 range fits in int64, so one conversion serves all three types. An int32 of
    // -1 becomes 64 one-bits, and (64 + 6) / 7 gives the ten bytes.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>((m.*Get)()));
  }
  template <class M>
  static std::size_t size(const M& m, Sizes&) {
    std::uint64_t v = value(m);
    return v == 0 ? 0 : key::len + varint_size(v);
  }
  template <class M>
  static char* write(const M& m, char* p, Sizes&) {
    std::uint64_t v = value(m);
    return v == 0 ? p : put_varint(key::put(p), v);
  }
};

// Written unless the value compares equal to 0.0: -0.0 is left out, NaN goes out.
template <std::uint32_t Tag, auto Get>
struct Double : Key<Tag, Kind::float64> {
  using key = Key<Tag, Kind::float64>;
  template <class M>
  static std::size_t size(const M& m, Sizes&) {
    return (m.*Get)() != 0.0 ? key::len + 8 : 0;
  }
  template <class M>
  static char* write(const M& m, char* p, Sizes&) {
    double v = (m.*Get)();
    if (v == 0.0) return p;
    p = key::put(p);
    std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    // Lowest byte first, whatever the machine's own byte order: 1.0 has the bits 3FF0000000000000
    // and goes out as six zero bytes, then F0 3F.
    for (int i = 0; i < 8; ++i) *p++ = static_cast<char>(bits >> (8 * i));
    return p;
  }
};

// Message fields with presence and oneof members: written whenever set, even when empty.
template <std::uint32_t Tag, auto Get, auto Has>
struct Nested : Key<Tag, Kind::message> {
  using key = Key<Tag, Kind::message>;
  template <class M>
  static std::size_t size(const M& m, Sizes& sizes) {
    // An absent message reserves no slot, so write must take none for it either. One that is set
    // but empty costs its key and a zero length, and does use a slot.
    return (m.*Has)() ? key::len + nested_size((m.*Get)(), sizes) : 0;
  }
  template <class M>
  static char* write(const M& m, char* p, Sizes& sizes) {
    return (m.*Has)() ? write_nested((m.*Get)(), key::put(p), sizes) : p;
  }
};

// One key and value per element, empty elements included; never packed.
template <std::uint32_t Tag, auto Get>
struct RepeatedText : Key<Tag, Kind::repeated_string> {
  using key = Key<Tag, Kind::repeated_string>;
  template <class M>
  static std::size_t size(const M& m, Sizes&) {
    std::size_t n = 0;
    // The elements "a" and "" under field 10 come out as 52 01 61 52 00; dropping the empty one
    // would change the list's length for the reader.
    for (const std::string& s : (m.*Get)()) n += key::len + varint_size(s.size()) + s.size();
    return n;
  }
  template <class M>
  static char* write(const M& m, char* p, Sizes&) {
    for (const std::string& s : (m.*Get)()) p = put_length_delimited(key::put(p), s);
    return p;
  }
};

// Each element gets its own key and its own slot, in list order, with the slots of its nested
// messages following directly. An empty element still goes out as a key and a zero length.
template <std::uint32_t Tag, auto Get>
struct RepeatedNested : Key<Tag, Kind::repeated_message> {
  using key = Key<Tag, Kind::repeated_message>;
  template <class M>
  static std::size_t size(const M& m, Sizes& sizes) {
    std::size_t n = 0;
    for (const auto& c : (m.*Get)()) n += key::len + nested_size(c, sizes);
    return n;
  }
  template <class M>
  static char* write(const M& m, char* p, Sizes& sizes) {
    for (const auto& c : (m.*Get)()) p = write_nested(c, key::put(p), sizes);
    return p;
  }
};

// One entry per map element: key as field 1 and value as field 2, each only when not empty.
// The order is the map's own, which the client must not rely on.
template <std::uint32_t Tag, auto Get>
struct TextMap : Key<Tag, Kind::string_map> {
  using key = Key<Tag, Kind::string_map>;
  // The 1s are the keys of fields 1 and 2, written below as 0x0a and 0x12. "app" with "web" takes
  // (1 + 1 + 3) twice, so 10 bytes. An entry with both parts empty has size 0 but is still sent.
  static std::size_t entry_size(const std::string& k, const std::string& v) {
    return (k.empty() ? 0 : 1 + varint_size(k.size()) + k.size()) +
           (v.empty() ? 0 : 1 + varint_size(v.size()) + v.size());
  }
  template <class M>
  static std::size_t size(const M& m, Sizes&) {
    std::size_t n = 0;
    for (const auto& [k, v] : (m.*Get)()) {
      std::size_t e = entry_size(k, v);
      n += key::len + varint_size(e) + e;
    }
    return n;
  }
  template <class M>
  static char* write(const M& m, char* p, Sizes&) {
    for (const auto& [k, v] : (m.*Get)()) {
      // The entry length is worked out again here instead of going through Sizes, so maps take no
      // part in the slot order.
      p = put_varint(key::put(p), entry_size(k, v));
      if (!k.empty()) *p++ = 0x0a, p = put_length_delimited(p, k);
      if (!v.empty()) *p++ = 0x12, p = put_length_delimited(p, v);
    }
    return p;
  }
};

// Applies the field templates of one message in turn. layout gives the same list as numbers and
// kinds, which the registry compares with the descriptor.
template <class... F>
struct FieldList {
  // Comma folds keep the fields in order, which the pre-order size record depends on.
  template <class M>
  static std::size_t size(const M& m, Sizes& sizes) {
    std::size_t n = 0;
    ((n += F::size(m, sizes)), ...);
    return n;
  }
  template <class M>
  static char* write(const M& m, char* p, Sizes& sizes) {
    ((p = F::write(m, p, sizes)), ...);
    return p;
  }
  static std::vector<std::pair<std::uint32_t, Kind>> layout() { return {{F::tag, F::kind}...}; }
};

// The field macros below name their accessors through the alias M, so they work only inside a
// CODEC line.
#define CODEC(Name, ...)                   \
  template <>                              \
  struct Codec<pb::Name> {                 \
    using M = pb::Name;                    \
    using Fields = FieldList<__VA_ARGS__>; \
  }
#define STRING(tag, f) Text<tag, Kind::string, &M::f>
#define BYTES(tag, f) Text<tag, Kind::bytes, &M::f>
#define BOOL(tag, f) Bool<tag, &M::f>
#define UINT32(tag, f) Integer<tag, Kind::uint32, &M::f>
#define INT32(tag, f) Integer<tag, Kind::int32, &M::f>
#define INT64(tag, f) Integer<tag, Kind::int64, &M::f>
#define DOUBLE(tag, f) Double<tag, &M::f>
// Needs the generated has_ accessor as well, so it fits singular message fields only; lists of
// messages go through REPEATED_MESSAGE.
#define MESSAGE(tag, f) Nested<tag, &M::f, &M::has_##f>
// Protobuf generates several overloads under a repeated field's name. The cast picks the one that
// returns the whole list; a plain &M::f would be ambiguous for an auto parameter.
#define REPEATED_STRING(tag, f) \
  RepeatedText<tag, static_cast<const RepeatedPtrField<std::string>& (M::*)() const>(&M::f)>
#define REPEATED_MESSAGE(tag, f, Type) \
  RepeatedNested<tag, static_cast<const RepeatedPtrField<pb::Type>& (M::*)() const>(&M::f)>
#define STRING_MAP(tag, f) TextMap<tag, &M::f>

// Each CODEC line must name all fields of its message in ascending number, with the kinds the
// descriptor declares. The registry checks this when it is built, so a field added to the schema
// but not here makes the first encode or decode throw.
CODEC(ResourceRef, STRING(1, kind), STRING(2, api_version), STRING(3, name), STRING(4, namespace_));
CODEC(ProtocolVersion, UINT32(1, major), UINT32(2, minor));

// Rows.
CODEC(ClusterRow, STRING(1, context), STRING(2, cluster), STRING(3, server), STRING(4, namespace_),
      STRING(5, user), BOOL(6, connected), BOOL(7, current), BOOL(8, is_connector), BOOL(9, read_only),
      REPEATED_STRING(10, force_exec));
CODEC(KindRow, STRING(1, group), STRING(2, version), STRING(3, kind), STRING(4, plural), BOOL(5, namespaced));
CODEC(ResourceRow, MESSAGE(1, ref), STRING(2, status), STRING(3, age), STRING(4, created),
      STRING_MAP(5, columns));
CODEC(PodRow, STRING(1, name), STRING(2, namespace_), STRING(3, status), STRING(4, node), STRING(5, ip),
      UINT32(6, restarts), UINT32(7, ready), UINT32(8, total), STRING(9, age),
      REPEATED_STRING(10, containers));
CODEC(PortForwardRow, STRING(1, id), STRING(2, namespace_), STRING(3, pod), UINT32(4, local_port),
      UINT32(5, pod_port), BOOL(6, active));
CODEC(ReleaseRow, STRING(1, name), STRING(2, namespace_), UINT32(3, revision), STRING(4, status),
      STRING(5, updated), STRING(6, chart), STRING(7, app_version));
CODEC(MetricRow, STRING(1, name), STRING(2, namespace_), DOUBLE(3, cpu_cores), DOUBLE(4, memory_bytes),
      DOUBLE(5, cpu_capacity), DOUBLE(6, memory_capacity));
CODEC(NodeRow, STRING(1, name), BOOL(2, ready), BOOL(3, schedulable), REPEATED_STRING(4, roles),
      STRING(5, version), STRING(6, age), DOUBLE(7, cpu_cores), DOUBLE(8, memory_bytes),
      REPEATED_STRING(9, taints), REPEATED_STRING(10, conditions));

// Members of the stream items.
CODEC(LogLine, STRING(1, text), STRING(2, timestamp));
CODEC(LogNotice, STRING(1, text));
CODEC(ExecStarted, STRING(1, exec_id));
CODEC(ExecOutput, BYTES(1, data));
// An exit_code of -1 costs 11 bytes, one for the key and ten for the value; an exit_code of 0 is
// not sent at all.
CODEC(ExecExit, INT32(1, exit_code), BOOL(2, exited), STRING(3, error), STRING(4, cwd));
CODEC(ProgressLine, STRING(1, text), BOOL(2, stderr));
CODEC(ProgressDone, BOOL(1, ok), STRING(2, message));

// Stream items.
CODEC(ResourceEvent, STRING(1, type), MESSAGE(2, row));
CODEC(LogChunk, MESSAGE(1, line), MESSAGE(2, notice));
CODEC(ExecEvent, MESSAGE(1, started), MESSAGE(2, output), MESSAGE(3, exit));
CODEC(EventRow, STRING(1, type), STRING(2, reason), STRING(3, message), STRING(4, object),
      STRING(5, namespace_), STRING(6, last_seen), UINT32(7, count));
CODEC(ProgressEvent, MESSAGE(1, line), MESSAGE(2, done));

// Unary replies.
CODEC(CreateSessionReply, STRING(1, session_id), MESSAGE(2, engine_version), BOOL(3, compatible),
      STRING(4, mismatch_reason), STRING(5, engine_pub), STRING(6, user), STRING(7, current_context),
      STRING(8, engine_build), BOOL(9, update_staged), STRING(10, staged_version));
CODEC(GetUpdateStatusReply, STRING(1, current_version), STRING(2, staged_version), BOOL(3, update_staged));
CODEC(RestartEngineReply, BOOL(1, accepted), STRING(2, staged_version));
CODEC(ListClustersReply, REPEATED_MESSAGE(1, clusters, ClusterRow));
CODEC(ContextReply, STRING(1, context));
CODEC(ConnectReply, BOOL(1, ok), STRING(2, server_version), STRING(3, error));
CODEC(HealthReply, BOOL(1, healthy), STRING(2, server_version), UINT32(3, nodes_total),
      UINT32(4, nodes_ready), STRING(5, error));
CODEC(AddKubeconfigReply, BOOL(1, ok), REPEATED_STRING(2, contexts), STRING(3, error));
CODEC(AddConnectorReply, BOOL(1, ok), STRING(2, context), BOOL(3, read_only), STRING(4, error));
CODEC(AckReply, BOOL(1, ok), STRING(2, error));
CODEC(GetConnectorReply, BOOL(1, found), STRING(2, name), STRING(3, base_url), STRING(4, api_key),
      STRING(5, auth_token), STRING(6, write_key));
CODEC(NamespacesReply, REPEATED_STRING(1, namespaces));
CODEC(KindsReply, REPEATED_MESSAGE(1, kinds, KindRow));
CODEC(ListResourcesReply, REPEATED_MESSAGE(1, items, ResourceRow));
CODEC(GetResourceReply, STRING(1, yaml));
CODEC(DescribeReply, STRING(1, text));
CODEC(ListPodsReply, REPEATED_MESSAGE(1, pods, PodRow));
CODEC(CompleteExecReply, REPEATED_STRING(1, candidates), STRING(2, prefix), STRING(3, cwd), STRING(4, error));
CODEC(StartPortForwardReply, STRING(1, id), UINT32(2, local_port), UINT32(3, pod_port), STRING(4, error));
CODEC(PortForwardsReply, REPEATED_MESSAGE(1, forwards, PortForwardRow));
CODEC(HelmListReply, REPEATED_MESSAGE(1, releases, ReleaseRow));
CODEC(MetricsReply, REPEATED_MESSAGE(1, items, MetricRow));
CODEC(ListNodesReply, REPEATED_MESSAGE(1, nodes, NodeRow));
CODEC(GetClientStateReply, STRING(1, value), BOOL(2, found));
CODEC(SetClientStateReply, BOOL(1, ok));
CODEC(CacheGetReply, STRING(1, value), BOOL(2, found), INT64(3, refreshed_at));
CODEC(CacheSetReply, BOOL(1, ok), INT64(2, refreshed_at));

#undef CODEC
#undef STRING
#undef BYTES
#undef BOOL
#undef UINT32
#undef INT32
#undef INT64
#undef DOUBLE
#undef MESSAGE
#undef REPEATED_STRING
#undef REPEATED_MESSAGE
#undef STRING_MAP

// Carries the list of types to add_encoders, which unpacks it. A type with a CODEC line that is
// missing from Encodable gets no encoder: the registry then throws, unless the type is decodable,
// in which case encode_message falls back to protobuf's own serializer.
template <class... M>
struct TypeList {};

using Encodable =
    TypeList<pb::ResourceRef, pb::ProtocolVersion, pb::ClusterRow, pb::KindRow, pb::ResourceRow, pb::PodRow,
             pb::PortForwardRow, pb::ReleaseRow, pb::MetricRow, pb::NodeRow, pb::LogLine, pb::LogNotice,
             pb::ExecStarted, pb::ExecOutput, pb::ExecExit, pb::ProgressLine, pb::ProgressDone,
             pb::ResourceEvent, pb::LogChunk, pb::ExecEvent, pb::EventRow, pb::ProgressEvent,
             pb::CreateSessionReply, pb::GetUpdateStatusReply, pb::RestartEngineReply, pb::ListClustersReply,
             pb::ContextReply, pb::ConnectReply, pb::HealthReply, pb::AddKubeconfigReply,
             pb::AddConnectorReply, pb::AckReply, pb::GetConnectorReply, pb::NamespacesReply, pb::KindsReply,
             pb::ListResourcesReply, pb::GetResourceReply, pb::DescribeReply, pb::ListPodsReply,
             pb::CompleteExecReply, pb::StartPortForwardReply, pb::PortForwardsReply, pb::HelmListReply,
             pb::MetricsReply, pb::ListNodesReply, pb::GetClientStateReply, pb::SetClientStateReply,
             pb::CacheGetReply, pb::CacheSetReply>;

// One message type's codec behind plain function pointers, so that a single map can hold them all.
// layout serves only the check made while the registry is built.
struct EncodeEntry {
  std::size_t (*size)(const Message&, Sizes&);
  char* (*write)(const Message&, char*, Sizes&);
  std::vector<std::pair<std::uint32_t, Kind>> layout;
};

// The casts to M hold because an entry is looked up by M's own descriptor, and they need the
// message to be an object of the generated class.
template <class M>
EncodeEntry encode_entry() {
  return {
      [](const Message& m, Sizes& s) { return Codec<M>::Fields::size(static_cast<const M&>(m), s); },
      [](const Message& m, char* p, Sizes& s) {
        return Codec<M>::Fields::write(static_cast<const M&>(m), p, s);
      },
      Codec<M>::Fields::layout(),
  };
}

// ---- Decoding plans ---------------------------------------------------------------------

struct Plan;

// What the decoder needs for one declared field. child is set for singular messages only and
// points to a plan the registry owns; it may lead back to the enclosing plan when a type refers to
// itself.
struct FieldPlan {
  const FieldDescriptor* fd = nullptr;
  Kind kind = Kind::string;
  WireType wire = WireType::varint;
  const Plan* child = nullptr;  // message fields
  std::string context_name;     // the field as named in decode failures
};

struct Plan {
  const Descriptor* descriptor = nullptr;
  std::vector<FieldPlan> fields;
  // Fields numbered 1, 2 and 5 give -1, 0, 1, -1, -1, 2. The table is as long as the highest field
  // number plus one, so it suits schemas with low numbers.
  std::vector<std::int16_t> by_tag;  // tag -> index into fields, -1 when undeclared
  // Requests hold only strings, bytes, uint32, bool and singular messages; the decoder reads
  // nothing else.
  bool decodable = true;

  // A number beyond the table and a gap within it both give null, which sends the decoder to skip.
  // The pointer refers into fields, which must not grow afterwards.
  const FieldPlan* field_for(std::uint32_t tag) const {
    if (tag >= by_tag.size() || by_tag[tag] < 0) return nullptr;
    return &fields[static_cast<std::size_t>(by_tag[tag])];
  }
};

// Decoding plans for every message of the file and the encoders of the reply side. Built once;
// read-only afterwards, so lookups take no lock.
class Registry {
 public:
  Registry() {
    // AckReply only serves as a way to the file's descriptor; another message of the same file
    // would do as well.
    const FileDescriptor* file = pb::AckReply::descriptor()->file();
    for (int i = 0; i < file->message_type_count(); ++i) build(file->message_type(i));
    // A message can only be decoded when every message nested in it can.
    for (bool changed = true; changed;) {
      // Repeats until a full pass changes nothing, since the map has no useful order: if A holds B
      // and B holds C, A may be visited before B learns that C cannot be decoded. Flags only go
      // from true to false, so the loop ends.
      changed = false;
      for (auto& [d, plan] : plans_) {
        for (const FieldPlan& f : plan->fields) {
          if (plan->decodable && f.child != nullptr && !f.child->decodable)
            plan->decodable = false, changed = true;
        }
      }
    }
    add_encoders(Encodable{});
    // Each codec must match its message field for field, and every message of the file must be
    // either a request (decodable) or have a codec.
    for (auto& [d, entry] : encoders_) {
      std::vector<std::pair<std::uint32_t, Kind>> declared;
      // build has sorted the fields by number, so the comparison below covers numbers, kinds,
      // order and count at once.
      for (const FieldPlan& f : plans_.at(d)->fields) declared.emplace_back(f.fd->number(), f.kind);
      if (declared != entry.layout)
        throw std::logic_error("messages: codec does not match " + d->full_name());
    }
    for (int i = 0; i < file->message_type_count(); ++i) {
      const Descriptor* d = file->message_type(i);
      if (!plans_.at(d)->decodable && !encoders_.contains(d)) {
        throw std::logic_error("messages: no codec for " + d->full_name());
      }
    }
  }

  // Null when no plan was built for the type, as for a message of an unrelated schema. A plan that
  // is returned may still be marked as not decodable, which the caller has to check.
  const Plan* plan(const Descriptor* d) const {
    auto it = plans_.find(d);
    return it == plans_.end() ? nullptr : it->second.get();
  }

  const EncodeEntry* encoder(const Descriptor* d) const {
    auto it = encoders_.find(d);
    return it == encoders_.end() ? nullptr : &it->second;
  }

 private:
  template <class... M>
  void add_encoders(TypeList<M...>) {
    (encoders_.emplace(M::descriptor(), encode_entry<M>()), ...);
  }

  // Calls itself for nested message types and returns the existing plan for one already seen,
  // which also ends the recursion on types that contain themselves. Such a plan may still be half
  // filled at that point, so only its address is used here.
  const Plan* build(const Descriptor* d) {
    if (auto it = plans_.find(d); it != plans_.end()) return it->second.get();
    // Registered before its fields are filled, so message types that refer back to it resolve.
    Plan* plan = plans_.emplace(d, std::make_unique<Plan>()).first->second.get();
    plan->descriptor = d;
    std::vector<const FieldDescriptor*> fds;
    for (int i = 0; i < d->field_count(); ++i) fds.push_back(d->field(i));
    // Descriptors list fields in the order they were declared. The layout check and the use of
    // fds.back() as the highest number both need them sorted.
    std::sort(fds.begin(), fds.end(), [](auto* a, auto* b) { return a->number() < b->number(); });
    for (const FieldDescriptor* fd : fds) {
      FieldPlan f;
      f.fd = fd;
      f.kind = kind_of(fd);
      f.wire = wire_of(f.kind);
      f.context_name = fd->name() == "ref" ? "r#ref" : fd->name();
      // Repeated messages get no child plan, as they rule out decoding the message anyway.
      if (f.kind == Kind::message) f.child = build(fd->message_type());
      if (f.kind != Kind::string && f.kind != Kind::bytes && f.kind != Kind::boolean &&
          f.kind != Kind::uint32 && f.kind != Kind::message) {
        plan->decodable = false;
      }
      plan->fields.push_back(std::move(f));
    }
    // Slot 0 stays -1, since read_key refuses field number 0. A message without fields gets just
    // that one slot.
    plan->by_tag.assign(fds.empty() ? 1 : static_cast<std::size_t>(fds.back()->number()) + 1, -1);
    for (std::size_t i = 0; i < plan->fields.size(); ++i) {
      plan->by_tag[static_cast<std::size_t>(plan->fields[i].fd->number())] = static_cast<std::int16_t>(i);
    }
    return plan;
  }

  std::unordered_map<const Descriptor*, std::unique_ptr<Plan>> plans_;
  std::unordered_map<const Descriptor*, EncodeEntry> encoders_;
};

// The first call builds the registry, and concurrent first calls wait for it. If the constructor
// throws, the exception reaches whoever is encoding or decoding, and the next call tries again.
const Registry& registry() {
  static const Registry instance;
  return instance;
}

// ---- Decoding ---------------------------------------------------------------------------

constexpr std::uint32_t kRecursionLimit = 100;

// Reads the wire format over one payload. Nested messages read from the same bytes, bounded
// by their announced end, so a value that runs past that end is noticed only once it is read.
class Decoder {
 public:
  // Keeps pointers into the payload, which must stay alive while decoding; the strings set on the
  // message are copies.
  explicit Decoder(std::string_view payload)
      : p_(reinterpret_cast<const std::uint8_t*>(payload.data())), end_(p_ + payload.size()) {}

  // Fields may come in whatever order and repeat. It stops at the first failure with the fields
  // read so far still in m, which decode_message then clears.
  bool decode(const Plan& plan, Message& m) {
    while (p_ < end_) {
      std::uint32_t tag;
      WireType wt;
      if (!read_key(tag, wt)) return false;
      if (!merge_field(plan, m, tag, wt, kRecursionLimit)) return false;
    }
    return true;
  }

  // Moves the error out, so it is meant to be called once, after decode has returned false.
  DecodeError take_error() { return std::move(error_); }

 private:
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

  // Returns false so that callers can fail and return in one statement.
  bool fail(std::string description) {
    error_.description = std::move(description);
    return false;
  }

  // At most ten bytes; the tenth may only carry the 64th bit.
  bool read_varint(std::uint64_t& out) {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) break;
      std::uint8_t b = *p_++;
      value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        // Nine bytes carry 63 bits, leaving room in the tenth for bit 63 alone; 0x02 or more there
        // would overflow. Input that runs out and a tenth byte that asks for an eleventh end in
        // the same failure.
        if (i == 9 && b >= 0x02) break;
        out = value;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool read_key(std::uint32_t& tag, WireType& wt) {
    std::uint64_t key;
    if (!read_varint(key)) return false;
    // A key must fit in 32 bits: 29 for the field number and 3 for the wire type. Key 18 splits
    // into field 2 and type 2.
    if (key > 0xffffffffULL) return fail("invalid key value: " + std::to_string(key));
    std::uint64_t type = key & 7;
    if (type > 5) return fail("invalid wire type value: " + std::to_string(type));
    tag = static_cast<std::uint32_t>(key) >> 3;
    if (tag == 0) return fail("invalid tag value: 0");
    wt = static_cast<WireType>(type);
    return true;
  }

  // A declared field that arrives with another wire type is an error, not an unknown field to be
  // skipped.
  bool expect_wire(WireType actual, WireType expected) {
    if (actual == expected) return true;
    std::string d = "invalid wire type: ";
    d.append(wire_type_name(actual)).append(" (expected ").append(wire_type_name(expected)).append(")");
    return fail(std::move(d));
  }

  // A length-delimited value: its length, checked against the bytes left.
  bool read_length(std::size_t& len) {
    std::uint64_t n;
    if (!read_varint(n)) return false;
    // Compared as a count, before p_ moves and before narrowing to size_t, so a huge length can
    // neither wrap the pointer nor be cut down to a small one.
    if (n > remaining()) return fail("buffer underflow");
    len = static_cast<std::size_t>(n);
    return true;
  }

  bool merge_field(const Plan& plan, Message& m, std::uint32_t tag, WireType wt, std::uint32_t budget) {
    const FieldPlan* f = plan.field_for(tag);
    if (f == nullptr) return skip(wt, tag, budget);
    if (merge_value(*f, m, wt, budget)) return true;
    // Entries are added as the failure travels outwards, so the innermost field comes first. A
    // failure inside skip adds no entry of its own, but the declared fields around it still do.
    error_.context.push_back({plan.descriptor->name(), f->context_name});
    return false;
  }

  bool merge_value(const FieldPlan& f, Message& m, WireType wt, std::uint32_t budget) {
    const Reflection* r = m.GetReflection();
    if (!expect_wire(wt, f.wire)) return false;
    switch (f.kind) {
      case Kind::string:
      case Kind::bytes: {
        std::size_t len;
        if (!read_length(len)) return false;
        std::string_view bytes(reinterpret_cast<const char*>(p_), len);
        p_ += len;
        // Only string fields are checked; bytes fields take whatever arrives.
        if (f.kind == Kind::string && !util::is_utf8(bytes)) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        // Replaces the value of an earlier occurrence, so the last one wins.
        r->SetString(&m, f.fd, std::string(bytes));
        return true;
      }
      case Kind::boolean:
      case Kind::uint32: {
        std::uint64_t v;
        if (!read_varint(v)) return false;
        if (f.kind == Kind::boolean) {
          r->SetBool(&m, f.fd, v != 0);
        } else {
          // Keeps the low 32 bits of a longer varint: 0x100000001 is stored as 1. A boolean, by
          // contrast, looks at all 64 bits.
          r->SetUInt32(&m, f.fd, static_cast<std::uint32_t>(v));
        }
        return true;
      }
      case Kind::message: {
        // Top-level fields start with a budget of 100 and each nested message passes on one less,
        // so 100 levels below the top message are accepted and the next fails. This bounds the
        // depth of the call stack.
        if (budget == 0) return fail("recursion limit reached");
        std::size_t len;
        if (!read_length(len)) return false;
        const std::uint8_t* nested_end = p_ + len;
        // Present from the first occurrence on; later occurrences merge into it.
        Message* sub = r->MutableMessage(&m, f.fd);
        while (p_ < nested_end) {
          std::uint32_t tag;
          WireType inner;
          if (!read_key(tag, inner)) return false;
          if (!merge_field(*f.child, *sub, tag, inner, budget - 1)) return false;
        }
        // The loop also ends when p_ has run past nested_end. A message announced as 2 bytes that
        // holds the key and length of a 5-byte string leaves p_ 5 bytes too far, provided the
        // payload is long enough.
        if (p_ != nested_end) return fail("delimited length exceeded");
        return true;
      }
      default:
        // Not reached through decode_message, which turns away plans that hold other kinds.
        return fail("unsupported field " + f.fd->full_name());
    }
  }

  // Drops a field of an undeclared number, groups included.
  bool skip(WireType wt, std::uint32_t tag, std::uint32_t budget) {
    // Tested for each skipped field, not just for groups, so an undeclared field inside the
    // hundredth nested message fails although a declared string there is accepted.
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t len = 0;
    switch (wt) {
      case WireType::varint: {
        std::uint64_t ignored;
        if (!read_varint(ignored)) return false;
        break;
      }
      case WireType::thirty_two_bit:
        len = 4;
        break;
      case WireType::sixty_four_bit:
        len = 8;
        break;
      case WireType::length_delimited:
        if (!read_varint(len)) return false;
        break;
      case WireType::start_group:
        // A group announces no length, so its fields are skipped one by one until an end key turns
        // up, which must carry the group's own number. Groups inside it recurse with a smaller
        // budget.
        for (;;) {
          std::uint32_t inner_tag;
          WireType inner;
          if (!read_key(inner_tag, inner)) return false;
          if (inner == WireType::end_group) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            // Leaves the for loop only; the break after it leaves the switch with len still 0.
            break;
          }
          if (!skip(inner, inner_tag, budget - 1)) return false;
        }
        break;
      case WireType::end_group:
        return fail("unexpected end group tag");
    }
    // One check serves the fixed sizes and the announced length. Varints and groups have already
    // moved p_ and pass with len 0.
    if (len > remaining()) return fail("buffer underflow");
    p_ += len;
    return true;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  DecodeError error_;
};

}  // namespace

// Names the side with the lower number as the one to update. Client 1 and engine 2 give "engine
// speaks tolvane.kubernetes.v2, client speaks v1", then the advice to update the client. Equal
// numbers would name the engine.
std::string mismatch_reason(std::uint32_t client, std::uint32_t engine) {
  const char* who = client < engine ? "client" : "engine";
  std::string text = "engine speaks tolvane.kubernetes.v" + std::to_string(engine);
  text += ", client speaks v" + std::to_string(client);
  text += " \xe2\x80\x94 update your ";  // U+2014 em dash
  text += who;
  return text;
}

// A bad string in the name field of a ResourceRef reads "failed to decode Protobuf message:
// ResourceRef.name: invalid string value: data is not UTF-8 encoded".
std::string DecodeError::to_string() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const DecodeContextEntry& e : context) text.append(e.message).append(".").append(e.field).append(": ");
  text += description;
  return text;
}

Result<void, DecodeError> decode_message(std::string_view payload, Message& out) {
  // Decoding merges into the message, so old content has to go first. An empty payload succeeds
  // and leaves the message cleared.
  out.Clear();
  const Plan* plan = registry().plan(out.GetDescriptor());
  if (plan == nullptr || !plan->decodable) {
    return DecodeError{"unsupported message type " + out.GetDescriptor()->full_name(), {}};
  }
  Decoder decoder(payload);
  if (!decoder.decode(*plan, out)) {
    // Cleared again so that the caller does not see a half-filled message beside the error.
    out.Clear();
    return decoder.take_error();
  }
  return {};
}

// Appends to `out` and leaves what it already holds in place, so a caller can put a prefix there
// first.
void encode_message(const Message& message, std::string& out) {
  const EncodeEntry* entry = registry().encoder(message.GetDescriptor());
  if (entry == nullptr) {
    // Requests and foreign types: no engine path sends them. Their fields (strings, bytes, bool,
    // uint32, messages) encode the same either way.
    message.AppendToString(&out);
    return;
  }
  // One vector per thread, kept so that its capacity is reused. It must be emptied for each
  // message, since Sizes appends at the end but reads from index 0.
  thread_local std::vector<std::size_t> nested;
  nested.clear();
  Sizes sizes(nested);
  // Has to run before write, because it fills the slots that write takes its nested lengths from.
  std::size_t n = entry->size(message, sizes);
  std::size_t start = out.size();
  // The resize may move the string's storage, so the pointer for write is taken only after it.
  out.resize(start + n);
  entry->write(message, out.data() + start, sizes);
}

// A message with no field set gives an empty string, which is a valid encoding.
std::string encode_to_string(const Message& message) {
  std::string out;
  encode_message(message, out);
  return out;
}

}  // namespace tolvane::messages
