/*
 * Checks a hand-written Protobuf codec against literal wire bytes and against libprotobuf. Small
 * helpers put together keys, varints and length-delimited bodies, so a test can feed the decoder
 * input that no real encoder would emit and compare the exact error text. For valid messages, a
 * reflective filler populates generated types found through their file descriptor; the decoder
 * then reads what libprotobuf wrote, and the encoder's output is compared with libprotobuf's byte
 * for byte. Only request types and the messages they share are decodable, while encoding is tested
 * on the reply types as well. The last test pins the protocol version numbers and the text shown
 * when client and engine disagree.
 */
#include "wire/messages.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>

namespace tolvane::messages {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// ---- Wire building helpers ----------------------------------------------------------------

std::string raw(std::initializer_list<int> bytes) {
  // Bytes go in one at a time, so a zero byte is kept; building from a C string literal would stop
  // at it.
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Base-128 encoding, lowest seven bits first, with the top bit set on all bytes but the last. 300
// is 0x12c: its low seven bits 0x2c become 0xac, the rest is 2, giving ac 02. Zero still yields
// one byte.
std::string varint(std::uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    // The cast keeps only the low eight bits, so the higher bits of v fall away here and are
    // picked up after the shift.
    s.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}

// A field key is the tag shifted left by three with the wire type in the low bits: key(7, 0) is
// 0x38, and key(99, 3) is 795, written 9b 06. Widening to 64 bits first keeps a large tag from
// losing its top bits in the shift.
std::string key(std::uint32_t tag, int wire) { return varint((static_cast<std::uint64_t>(tag) << 3) | wire); }
// Wire type 2: key, byte count, then the body as it is. ld(1, "a") gives 0a 01 61, and calls nest
// to build submessages. An empty body still writes the key and a zero length.
std::string ld(std::uint32_t tag, const std::string& body) {
  return key(tag, 2) + varint(body.size()) + body;
}

// Wraps inner in depth start-group keys (wire type 3) and as many end-group keys (wire type 4).
// One tag serves for all levels, so the closing keys match in whatever order they are paired.
std::string nested_groups(int depth, const std::string& inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += key(99, 3);
  s += inner;
  for (int i = 0; i < depth; ++i) s += key(99, 4);
  return s;
}

// The loop variable must be unsigned: with a signed char, bytes from 0x80 up would be negative and
// the shift would index before the digit table.
std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// "" on success, else the failure text.
std::string decode_text(const Message& prototype, const std::string& payload) {
  // New() makes an empty message of the prototype's own type and hands over ownership, so the
  // shared default instance is never written to.
  std::unique_ptr<Message> m(prototype.New());
  auto r = decode_message(payload, *m);
  return r ? std::string() : r.error().to_string();
}

// Part of to_string() only. The error's description field carries neither this prefix nor the
// context entries, which is why the tests that read description compare shorter texts.
const std::string kPrefix = "failed to decode Protobuf message: ";

// ---- Decoding failures --------------------------------------------------------------------

struct BadCase {
  const char* name;
  // A reference is enough because the default instances of generated types live as long as the
  // program.
  const Message& prototype;
  std::string payload;
  std::string expected;  // after kPrefix
};

TEST(DecodeMessage, MalformedBodiesFailWithExactTexts) {
  // The texts also pin the order of the checks on a key: varint, 32-bit range, wire type, then
  // tag. So 0x07, which has both tag 0 and wire type 7, reports the wire type. For the range, 80
  // 80 80 80 10 puts 0x10 at bit 28, which is 2^32, one more than fits. A string that outruns its
  // ref but not the payload gives "delimited length exceeded" with the ref entry alone; one that
  // outruns the payload as well gives "buffer underflow" and names the string field too.
  const BadCase cases[] = {
      // Keys: no context entry at the top level.
      {"truncated key", pb::ListPodsRequest::default_instance(), raw({0x80}), "invalid varint"},
      {"key over u32", pb::ListPodsRequest::default_instance(), raw({0x80, 0x80, 0x80, 0x80, 0x10}),
       "invalid key value: 4294967296"},
      {"key u32 max has wire type 7", pb::ListPodsRequest::default_instance(),
       raw({0xff, 0xff, 0xff, 0xff, 0x0f}), "invalid wire type value: 7"},
      {"wire type 6", pb::ListPodsRequest::default_instance(), raw({0x0e}), "invalid wire type value: 6"},
      {"wire type checked before tag", pb::ListPodsRequest::default_instance(), raw({0x07}),
       "invalid wire type value: 7"},
      {"tag 0", pb::ListPodsRequest::default_instance(), raw({0x00}), "invalid tag value: 0"},
      {"tag 0 after a good field", pb::ListPodsRequest::default_instance(), ld(1, "a") + raw({0x02, 0x00}),
       "invalid tag value: 0"},
      {"eleven-byte key", pb::ListPodsRequest::default_instance(),
       raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), "invalid varint"},

      // Known fields: the field's entry.
      {"string length cut", pb::ListPodsRequest::default_instance(), raw({0x0a, 0x80}),
       "ListPodsRequest.session_id: invalid varint"},
      {"string length past end", pb::ListPodsRequest::default_instance(), raw({0x12, 0x05, 'a', 'b'}),
       "ListPodsRequest.context: buffer underflow"},
      {"string not utf-8", pb::ListPodsRequest::default_instance(), raw({0x0a, 0x01, 0xff}),
       "ListPodsRequest.session_id: invalid string value: data is not UTF-8 encoded"},
      {"string as varint", pb::ListPodsRequest::default_instance(), raw({0x08, 0x01}),
       "ListPodsRequest.session_id: invalid wire type: Varint (expected LengthDelimited)"},
      {"string as fixed64, checked before the value", pb::ListPodsRequest::default_instance(), raw({0x09}),
       "ListPodsRequest.session_id: invalid wire type: SixtyFourBit (expected LengthDelimited)"},
      {"string as start group", pb::ListPodsRequest::default_instance(), raw({0x0b}),
       "ListPodsRequest.session_id: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"string as end group", pb::ListPodsRequest::default_instance(), raw({0x0c}),
       "ListPodsRequest.session_id: invalid wire type: EndGroup (expected LengthDelimited)"},
      {"string as fixed32", pb::ListPodsRequest::default_instance(), raw({0x0d}),
       "ListPodsRequest.session_id: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"uint32 as bytes", pb::ExecRequest::default_instance(), ld(7, "x"),
       "ExecRequest.cols: invalid wire type: LengthDelimited (expected Varint)"},
      {"bool as fixed32", pb::LogsRequest::default_instance(), key(6, 5) + raw({0, 0, 0, 0}),
       "LogsRequest.follow: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {"uint32 cut", pb::ResizeExecRequest::default_instance(), raw({0x18, 0xff}),
       "ResizeExecRequest.cols: invalid varint"},
      {"uint32 tenth byte 2", pb::ExecRequest::default_instance(),
       key(7, 0) + raw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
       "ExecRequest.cols: invalid varint"},
      {"uint32 tenth byte continues", pb::ExecRequest::default_instance(),
       key(8, 0) + raw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x81, 0x00}),
       "ExecRequest.rows: invalid varint"},

      // Nested messages: innermost entry first, `ref` written r#ref.
      {"ref as varint", pb::GetResourceRequest::default_instance(), raw({0x18, 0x00}),
       "GetResourceRequest.r#ref: invalid wire type: Varint (expected LengthDelimited)"},
      {"kind as varint inside ref", pb::GetResourceRequest::default_instance(), ld(3, raw({0x08, 0x01})),
       "ResourceRef.kind: GetResourceRequest.r#ref: invalid wire type: Varint (expected LengthDelimited)"},
      {"kind not utf-8 inside ref", pb::DeleteResourceRequest::default_instance(),
       ld(3, raw({0x0a, 0x01, 0xc3})),
       "ResourceRef.kind: DeleteResourceRequest.r#ref: invalid string value: data is not UTF-8 encoded"},
      {"major as bytes", pb::CreateSessionRequest::default_instance(), ld(1, ld(1, "")),
       "ProtocolVersion.major: CreateSessionRequest.client_version: invalid wire type: LengthDelimited "
       "(expected Varint)"},
      {"key error inside ref gets only the ref entry", pb::GetResourceRequest::default_instance(),
       ld(3, raw({0x00})), "GetResourceRequest.r#ref: invalid tag value: 0"},
      {"ref length past end", pb::GetResourceRequest::default_instance(), raw({0x1a, 0x05, 0x0a}),
       "GetResourceRequest.r#ref: buffer underflow"},
      {"ref length cut", pb::GetResourceRequest::default_instance(), raw({0x1a}),
       "GetResourceRequest.r#ref: invalid varint"},
      {"string runs past the ref", pb::GetResourceRequest::default_instance(),
       raw({0x1a, 0x03, 0x0a, 0x03, 'a', 'b', 'c'}), "GetResourceRequest.r#ref: delimited length exceeded"},
      {"skipped field runs past the ref", pb::GetResourceRequest::default_instance(),
       raw({0x1a, 0x01, 0x80, 0x01, 0x00}), "GetResourceRequest.r#ref: delimited length exceeded"},
      {"string past the ref and the payload", pb::GetResourceRequest::default_instance(),
       raw({0x1a, 0x03, 0x0a, 0x09, 'a'}), "ResourceRef.kind: GetResourceRequest.r#ref: buffer underflow"},

      // Skipping undeclared fields: no entry of their own.
      {"unknown varint cut", pb::ListPodsRequest::default_instance(), key(99, 0) + raw({0x80}),
       "invalid varint"},
      {"unknown fixed32 short", pb::ListPodsRequest::default_instance(), key(99, 5) + raw({1, 2, 3}),
       "buffer underflow"},
      {"unknown fixed64 short", pb::ListPodsRequest::default_instance(),
       key(99, 1) + raw({1, 2, 3, 4, 5, 6, 7}), "buffer underflow"},
      {"unknown bytes past end", pb::ListPodsRequest::default_instance(), key(99, 2) + raw({0x03, 'a'}),
       "buffer underflow"},
      {"bare end group", pb::ListPodsRequest::default_instance(), key(99, 4), "unexpected end group tag"},
      {"group closed by another tag", pb::ListPodsRequest::default_instance(), key(99, 3) + key(98, 4),
       "unexpected end group tag"},
      {"group never closed", pb::ListPodsRequest::default_instance(), key(99, 3) + ld(5, "x"),
       "invalid varint"},
      {"end group inside ref", pb::GetResourceRequest::default_instance(), ld(3, key(99, 4)),
       "GetResourceRequest.r#ref: unexpected end group tag"},
      {"101 nested groups", pb::ListPodsRequest::default_instance(), nested_groups(101, ""),
       "recursion limit reached"},
      {"a field inside 100 nested groups", pb::ListPodsRequest::default_instance(),
       nested_groups(100, key(98, 0) + raw({0x01})), "recursion limit reached"},
      {"100 nested groups inside ref", pb::GetResourceRequest::default_instance(),
       ld(3, nested_groups(100, "")), "GetResourceRequest.r#ref: recursion limit reached"},
      {"known field number inside a group is skipped too", pb::ListPodsRequest::default_instance(),
       key(99, 3) + key(1, 0) + raw({0x80}), "invalid varint"},
  };
  for (const BadCase& c : cases) {
    EXPECT_EQ(decode_text(c.prototype, c.payload), kPrefix + c.expected) << c.name;
  }
}

TEST(DecodeMessage, NestingWithinTheBudgetDecodes) {
  // The accepted side of the limit whose refusals stand in the table of bad cases. A group costs
  // one level, and so does a field inside it or an enclosing ref. Hence 100 bare groups pass, but
  // with a field inside or a ref around them only 99 do.
  const std::pair<const Message*, std::string> ok_cases[] = {
      {&pb::ListPodsRequest::default_instance(), nested_groups(100, "")},
      {&pb::ListPodsRequest::default_instance(), nested_groups(99, key(98, 0) + raw({0x01}))},
      {&pb::GetResourceRequest::default_instance(), ld(3, nested_groups(99, ""))},
  };
  for (const auto& [prototype, payload] : ok_cases) EXPECT_EQ(decode_text(*prototype, payload), "");
}

TEST(DecodeMessage, ContextEntriesAreKeptApart) {
  pb::GetResourceRequest m;
  // The body 08 01 is field 1 of the ref sent as a varint where a string is declared, so both the
  // inner and the outer message add an entry.
  auto r = decode_message(ld(3, raw({0x08, 0x01})), m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description, "invalid wire type: Varint (expected LengthDelimited)");
  std::vector<DecodeContextEntry> expected{{"ResourceRef", "kind"}, {"GetResourceRequest", "r#ref"}};
  EXPECT_EQ(r.error().context, expected);
}

TEST(DecodeMessage, FailureLeavesNoPartialMessage) {
  pb::ListPodsRequest m;
  m.set_namespace_("stale");
  // Field 2 decodes well before the zero key fails, so there are two things to lose: the context
  // just read and the namespace set before the call. Both must be gone, or a caller could act on a
  // half-read request.
  auto r = decode_message(ld(2, "ctx") + raw({0x00}), m);
  ASSERT_FALSE(r);
  EXPECT_EQ(m.context(), "");
  EXPECT_EQ(m.namespace_(), "");
}

// ---- Decoding successes -------------------------------------------------------------------

TEST(DecodeMessage, EmptyPayloadGivesDefaults) {
  // No bytes at all is a valid message: scalars read as zero or empty, and submessages stay absent
  // instead of being present with defaults.
  auto create = decode_request<pb::CreateSessionRequest>("");
  ASSERT_TRUE(create);
  EXPECT_FALSE(create->has_client_version());
  EXPECT_EQ(create->client_pub(), "");
  auto get = decode_request<pb::GetResourceRequest>("");
  ASSERT_TRUE(get);
  EXPECT_FALSE(get->has_ref());
  auto logs = decode_request<pb::LogsRequest>("");
  ASSERT_TRUE(logs);
  EXPECT_FALSE(logs->follow());
  EXPECT_EQ(logs->tail_lines(), 0u);
}

TEST(DecodeMessage, ClientVersionWithZerosIsPresent) {
  // The payload is 0a 00, a submessage of length zero. Its arrival alone sets presence, which lets
  // a client that sent version 0 be told from one that sent no version.
  auto m = decode_request<pb::CreateSessionRequest>(ld(1, ""));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->has_client_version());
  EXPECT_EQ(m->client_version().major(), 0u);
}

TEST(DecodeMessage, LastScalarWins) {
  auto m = decode_request<pb::ListPodsRequest>(ld(2, "first") + ld(3, "ns") + ld(2, "second"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->context(), "second");
  EXPECT_EQ(m->namespace_(), "ns");
  auto exec = decode_request<pb::ExecRequest>(key(7, 0) + varint(5) + key(7, 0) + varint(9));
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->cols(), 9u);
}

TEST(DecodeMessage, RefOccurrencesMerge) {
  // A repeated occurrence of a singular submessage merges field by field instead of replacing the
  // first. Kind comes only from the first ref and name only from the second; field 4 is in both,
  // so the later "new" wins.
  auto m = decode_request<pb::GetResourceRequest>(ld(3, ld(1, "Pod") + ld(4, "old")) +
                                                  ld(3, ld(3, "web") + ld(4, "new")));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ref().kind(), "Pod");
  EXPECT_EQ(m->ref().name(), "web");
  EXPECT_EQ(m->ref().namespace_(), "new");
}

TEST(DecodeMessage, VarintValues) {
  struct Case {
    std::string wire;
    std::uint32_t cols;
  };
  // A uint32 takes the low 32 bits of the 64-bit varint, with no range error: 4294967297 is 2^32 +
  // 1 and reads as 1, and 64 one-bits read as 4294967295.
  const Case cases[] = {
      {varint(4294967297ULL), 1},
      {varint(static_cast<std::uint64_t>(-1)), 4294967295u},  // ten bytes, tenth is 0x01
      {varint(300), 300},
      {raw({0x80, 0x00}), 0},  // over-long zero is still a varint
  };
  for (const Case& c : cases) {
    auto m = decode_request<pb::ExecRequest>(key(7, 0) + c.wire);
    ASSERT_TRUE(m) << hex(c.wire);
    EXPECT_EQ(m->cols(), c.cols) << hex(c.wire);
  }
  // 256 has a zero low byte, so a bool made by cutting the varint to eight bits would read false.
  // The whole value must be tested against zero.
  auto logs = decode_request<pb::LogsRequest>(key(6, 0) + varint(256) + key(7, 0) + varint(0));
  ASSERT_TRUE(logs);
  EXPECT_TRUE(logs->follow());
  EXPECT_FALSE(logs->previous());
}

TEST(DecodeMessage, UndeclaredFieldsOfEveryWireTypeAreSkipped) {
  // One sample for each wire type that can be skipped. The bytes that are not UTF-8 show that
  // skipped content is not validated, and the group holds fields of its own that must be passed
  // over up to the matching end key.
  const std::string unknowns[] = {
      key(99, 0) + varint(123456789),
      key(99, 1) + std::string(8, '\xff'),
      key(99, 2) + varint(3) + "\xff\xfe\xfd",
      key(99, 3) + key(5, 0) + varint(1) + ld(6, "\xff") + key(99, 4),
      key(99, 5) + std::string(4, '\x01'),
  };
  for (const std::string& u : unknowns) {
    // The unknown field sits both between two known ones and at the very end. Skipping one byte
    // too many or too few would spoil the context that follows or fail at the end of the payload.
    auto m = decode_request<pb::ListPodsRequest>(ld(1, "s") + u + ld(2, "ctx") + u);
    ASSERT_TRUE(m) << hex(u);
    EXPECT_EQ(m->session_id(), "s");
    EXPECT_EQ(m->context(), "ctx");
  }
}

TEST(DecodeMessage, BytesNeedNotBeUtf8) {
  // The same 0xff that is refused in a string field is accepted here, and the zero byte in the
  // middle must not cut the value short.
  auto m = decode_request<pb::WriteExecRequest>(ld(3, raw({0xff, 0x00, 0xc3})));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->data(), raw({0xff, 0x00, 0xc3}));
}

TEST(DecodeMessage, ReplyTypesAreRefused) {
  pb::ListPodsReply m;
  // An empty payload would decode for a request type, so the refusal can only come from the
  // message type itself.
  auto r = decode_message("", m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description, "unsupported message type tolvane.kubernetes.v1.ListPodsReply");
}

// ---- Filling messages for round trips -----------------------------------------------------

// Sets every field of `m` to a non-default value (two elements for repeated fields, one map
// entry), recursing into nested messages.
void fill(Message& m, int seed) {
  const Descriptor* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  // Setting one member of a oneof clears the others, so of such a group only the last one set
  // remains in the filled message.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* fd = d->field(i);
    // The tail is 0, 70 or 140 bytes long for seed % 3 of 0, 1 or 2. With 140 the length passes
    // 127 and needs a second varint byte, and the accented letter makes the byte count differ from
    // the character count.
    std::string text =
        fd->name() + "-" + std::to_string(seed) + "-\xc3\xa9" + std::string(seed % 3 * 70, 'x');
    // Must come before the general path, because a map field also counts as repeated and has
    // message type. Entry field 0 is the key and field 1 the value, and both are set as strings,
    // so maps of other types do not fit here. A single entry keeps the byte comparison with
    // libprotobuf free of map ordering, which is unspecified.
    if (fd->is_map()) {
      Message* entry = r->AddMessage(&m, fd);
      entry->GetReflection()->SetString(entry, entry->GetDescriptor()->field(0), "k" + text);
      entry->GetReflection()->SetString(entry, entry->GetDescriptor()->field(1), "v" + text);
      continue;
    }
    int count = fd->is_repeated() ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      // Only the string and message branches handle repeated fields. The others call the singular
      // setters, which reflection does not allow on a repeated field.
      switch (fd->type()) {
        case FieldDescriptor::TYPE_STRING:
          fd->is_repeated() ? r->AddString(&m, fd, text + std::to_string(k)) : r->SetString(&m, fd, text);
          break;
        case FieldDescriptor::TYPE_BYTES:
          r->SetString(&m, fd, raw({0xff, 0x00}) + text);
          break;
        case FieldDescriptor::TYPE_BOOL:
          r->SetBool(&m, fd, true);
          break;
        case FieldDescriptor::TYPE_UINT32:
          // 300 for seed 0 takes two varint bytes and 100300 for seed 1 takes three, so different
          // lengths are covered.
          r->SetUInt32(&m, fd, 300u + static_cast<unsigned>(seed) * 100000u);
          break;
        case FieldDescriptor::TYPE_INT32:
          // A negative int32 is sign-extended to 64 bits on the wire and takes ten bytes.
          r->SetInt32(&m, fd, -5 - seed);
          break;
        case FieldDescriptor::TYPE_INT64:
          r->SetInt64(&m, fd, -1234567890123LL * (seed + 1));
          break;
        case FieldDescriptor::TYPE_DOUBLE:
          r->SetDouble(&m, fd, 1.5 + seed);
          break;
        case FieldDescriptor::TYPE_MESSAGE:
          // Adding k gives the two elements of a repeated field different contents, so swapped or
          // duplicated elements would show. The recursion has no depth limit: a message type that
          // contained itself would never finish.
          fill(fd->is_repeated() ? *r->AddMessage(&m, fd) : *r->MutableMessage(&m, fd), seed + k + 1);
          break;
        default:
          // FAIL() returns from this call only, and needs a void function. Outer fill calls and
          // the test go on, with the failure recorded.
          FAIL() << "unexpected field type " << fd->full_name();
      }
    }
  }
}

// Lists the top-level messages of the .proto file that declares AckReply. Nested types, such as
// the entry types generated for maps, are not in it.
std::vector<const Descriptor*> all_messages() {
  const auto* file = pb::AckReply::descriptor()->file();
  std::vector<const Descriptor*> out;
  for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i));
  return out;
}

// Goes by name: the suffix "Request" with something before it, or one of the two messages that
// requests embed.
bool is_request(const Descriptor* d) {
  const std::string& n = d->name();
  return (n.size() > 7 && n.ends_with("Request")) || n == "ResourceRef" || n == "ProtocolVersion";
}

TEST(DecodeMessage, EveryRequestTypeReadsWhatLibprotobufWrites) {
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  int requests = 0;
  for (const Descriptor* d : all_messages()) {
    if (!is_request(d)) continue;
    ++requests;
    // The factory keeps its prototypes; the object from New() belongs to the caller.
    std::unique_ptr<Message> original(factory->GetPrototype(d)->New());
    fill(*original, 1);
    std::unique_ptr<Message> decoded(factory->GetPrototype(d)->New());
    auto r = decode_message(original->SerializeAsString(), *decoded);
    ASSERT_TRUE(r) << d->name() << ": " << r.error().to_string();
    EXPECT_TRUE(MessageDifferencer::Equals(*original, *decoded)) << d->name();
  }
  // Guards against the name filter silently matching too little. Adding or removing a request type
  // means changing this number.
  EXPECT_EQ(requests, 42);  // 40 request types and the two shared messages
}

// ---- Encoding -----------------------------------------------------------------------------

TEST(EncodeMessage, ByteExamples) {
  struct Case {
    const char* name;
    std::unique_ptr<Message> message;
    std::string expected;
  };
  std::vector<Case> cases;
  // Takes the message by value, so a case holds its own copy and the code below can go on changing
  // the same variable for the next case.
  auto add = [&](const char* name, auto msg, std::string expected) {
    cases.push_back({name, std::make_unique<decltype(msg)>(std::move(msg)), std::move(expected)});
  };

  add("empty ack", pb::AckReply{}, "");
  {
    pb::AckReply m;
    m.set_ok(true);
    add("ack ok", m, raw({0x08, 0x01}));
    m.set_error("no");
    add("ack ok with error", m, raw({0x08, 0x01, 0x12, 0x02, 'n', 'o'}));
  }
  {
    pb::ContextReply m;
    m.set_context("kind");
    add("context", m, raw({0x0a, 0x04, 'k', 'i', 'n', 'd'}));
  }
  {
    pb::CreateSessionReply m;
    m.mutable_engine_version()->set_major(ENGINE_PROTOCOL_MAJOR);
    m.mutable_engine_version()->set_minor(ENGINE_PROTOCOL_MINOR);
    add("engine version", m, raw({0x12, 0x04, 0x08, 0x01, 0x10, 0x03}));
    pb::CreateSessionReply empty_version;
    // Calling the mutable accessor is enough to make the submessage present, and it is then
    // written with length zero.
    empty_version.mutable_engine_version();
    empty_version.set_staged_version("v");
    add("empty engine version still written", empty_version, raw({0x12, 0x00, 0x52, 0x01, 'v'}));
  }
  {
    pb::LogChunk m;
    add("log chunk unset", m, "");
    m.mutable_notice();
    add("empty notice", m, raw({0x12, 0x00}));
    m.mutable_line()->set_text("a");
    add("line replaces notice", m, raw({0x0a, 0x03, 0x0a, 0x01, 'a'}));
  }
  {
    pb::ExecExit m;
    // Sign extension turns -1 into 64 one-bits: nine bytes of ff and a final 01. With its key that
    // is 11 bytes, hence the length 0b when the event below wraps it.
    m.set_exit_code(-1);
    add("exit -1", m, raw({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
    pb::ExecEvent e;
    *e.mutable_exit() = m;
    add("exit event", e, raw({0x1a, 0x0b, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
    m.set_exit_code(2);
    m.set_exited(true);
    add("exit 2", m, raw({0x08, 0x02, 0x10, 0x01}));
  }
  {
    pb::PodRow m;
    m.add_containers("");
    add("empty container name", m, raw({0x52, 0x00}));
    // Set after the container but written before it: output follows field numbers (6, then 10),
    // not the order of the calls.
    m.set_restarts(300);
    add("uint32 300", m, raw({0x30, 0xac, 0x02, 0x52, 0x00}));
  }
  {
    pb::NodeRow m;
    m.set_cpu_cores(0.0);
    add("double 0.0", m, "");
    // Negative zero compares equal to zero, so it counts as the default and is left out, sign and
    // all.
    m.set_cpu_cores(-0.0);
    add("double -0.0", m, "");
    m.set_cpu_cores(0.5);
    add("double 0.5", m, raw({0x39, 0, 0, 0, 0, 0, 0, 0xe0, 0x3f}));
    // NaN is unequal to everything, zero included, so it is written. Doubles go out as eight
    // bytes, lowest byte first.
    m.set_cpu_cores(std::numeric_limits<double>::quiet_NaN());
    add("double NaN", m, raw({0x39, 0, 0, 0, 0, 0, 0, 0xf8, 0x7f}));
  }
  {
    pb::ResourceRow m;
    add("row without ref", m, "");
    m.mutable_ref();
    add("row with empty ref", m, raw({0x0a, 0x00}));
    // An empty key or value is left out of its entry, but the entry itself is still written, down
    // to 2a 00 when both are empty. Dropping it would lose a map element.
    pb::ResourceRow cols;
    (*cols.mutable_columns())[""] = "x";
    add("map entry, empty key", cols, raw({0x2a, 0x03, 0x12, 0x01, 'x'}));
    (*cols.mutable_columns())[""] = "";
    add("map entry, both empty", cols, raw({0x2a, 0x00}));
    cols.mutable_columns()->clear();
    (*cols.mutable_columns())["k"] = "";
    add("map entry, empty value", cols, raw({0x2a, 0x03, 0x0a, 0x01, 'k'}));
  }
  {
    pb::CacheSetReply m;
    m.set_refreshed_at(-2);
    add("int64 negative", m, raw({0x10, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
    m.set_refreshed_at(1700000000000LL);
    add("int64 positive", m, "\x10" + varint(1700000000000ULL));
  }
  {
    // The setters run against field order on purpose. The fields must come out as 1, 9, 10, while
    // the two force_exec strings keep the order in which they were added, the empty one included.
    pb::ClusterRow m;
    m.add_force_exec("a");
    m.add_force_exec("");
    m.set_read_only(true);
    m.set_context("c");
    add("field order and repeated strings", m,
        raw({0x0a, 0x01, 'c', 0x48, 0x01, 0x52, 0x01, 'a', 0x52, 0x00}));
  }

  for (const Case& c : cases) {
    // Comparing as hex makes a failure show readable bytes instead of raw binary.
    EXPECT_EQ(hex(encode_to_string(*c.message)), hex(c.expected)) << c.name;
  }
}

TEST(EncodeMessage, AppendsToTheBuffer) {
  pb::AckReply m;
  m.set_ok(true);
  std::string buf = "head";
  // Two calls on a buffer that already has content: the encoder must neither clear it nor count
  // the existing bytes into what it writes.
  encode_message(m, buf);
  encode_message(m, buf);
  EXPECT_EQ(buf, "head" + raw({0x08, 0x01, 0x08, 0x01}));
}

TEST(EncodeMessage, EmptyRepeatedElementsAreWrittenWithZeroLength) {
  pb::ListPodsReply m;
  m.add_pods();
  m.add_pods()->set_name("p");
  EXPECT_EQ(hex(encode_to_string(m)), hex(raw({0x0a, 0x00, 0x0a, 0x03, 0x0a, 0x01, 'p'})));
}

// Apart from the two places where this engine is stricter (-0.0 and empty map members, covered
// above), the bytes are the canonical encoding: for filled messages they equal libprotobuf's
// output, and libprotobuf reads them back into an equal message.
TEST(EncodeMessage, EveryMessageTypeMatchesCanonicalEncoding) {
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const Descriptor* d : all_messages()) {
    // Seeds 0 to 2 run through all three text lengths that fill produces, so one-byte and two-byte
    // length prefixes both occur.
    for (int seed = 0; seed < 3; ++seed) {
      std::unique_ptr<Message> m(factory->GetPrototype(d)->New());
      fill(*m, seed);
      std::string ours = encode_to_string(*m);
      EXPECT_EQ(hex(ours), hex(m->SerializeAsString())) << d->name() << " seed " << seed;
      std::unique_ptr<Message> back(m->New());
      ASSERT_TRUE(back->ParseFromString(ours)) << d->name();
      EXPECT_TRUE(MessageDifferencer::Equals(*m, *back)) << d->name();
    }
  }
}

TEST(EncodeMessage, RichReplyRoundTripsThroughLibprotobuf) {
  pb::ListResourcesReply reply;
  for (int i = 0; i < 50; ++i) {
    pb::ResourceRow* row = reply.add_items();
    // Odd rows have no ref, so its absence has to survive the trip just as its contents do.
    if (i % 2 == 0) {
      row->mutable_ref()->set_kind("Deployment");
      row->mutable_ref()->set_name("web-" + std::to_string(i));
    }
    row->set_status(i % 3 == 0 ? "" : "Running");
    // The length passes 127 from i = 19 on (133 bytes), where the prefix grows to two bytes.
    row->set_age(std::string(i * 7, 'a'));  // lengths past one varint byte
    (*row->mutable_columns())["ready"] = std::to_string(i) + "/3";
    (*row->mutable_columns())["image"] = "nginx:1." + std::to_string(i);
    (*row->mutable_columns())["empty"] = "";
  }
  // With three entries per map the byte order is not fixed, so this test compares the messages
  // after parsing and not the bytes.
  std::string bytes = encode_to_string(reply);
  pb::ListResourcesReply back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_TRUE(MessageDifferencer::Equals(reply, back));

  pb::ListNodesReply nodes;
  pb::NodeRow* n = nodes.add_nodes();
  n->set_name("n1");
  n->set_cpu_cores(-0.0);
  n->set_memory_bytes(8.0e9);
  n->add_roles("control-plane");
  n->add_conditions("");
  pb::ListNodesReply nodes_back;
  ASSERT_TRUE(nodes_back.ParseFromString(encode_to_string(nodes)));
  pb::ListNodesReply expected = nodes;
  expected.mutable_nodes(0)->set_cpu_cores(0.0);  // -0.0 is not written, so it reads back as 0.0
  EXPECT_TRUE(MessageDifferencer::Equals(expected, nodes_back));
  // 0.0 and -0.0 compare equal, so only the sign bit can show that the negative zero was really
  // dropped.
  EXPECT_FALSE(std::signbit(nodes_back.nodes(0).cpu_cores()));
}

// ---- Protocol version ---------------------------------------------------------------------

TEST(MismatchReason, NamesTheSideToUpdate) {
  // The first argument is the client's major version and the second the engine's. Only a lower
  // client version asks for a client update; a higher one, and an equal one too, names the engine.
  // The 4294967295 case needs unsigned handling: read as signed it would be -1 and would blame the
  // client.
  EXPECT_EQ(mismatch_reason(0, 1),
            "engine speaks tolvane.kubernetes.v1, client speaks v0 \xe2\x80\x94 update your client");
  EXPECT_EQ(mismatch_reason(2, 1),
            "engine speaks tolvane.kubernetes.v1, client speaks v2 \xe2\x80\x94 update your engine");
  EXPECT_EQ(mismatch_reason(4294967295u, 1),
            "engine speaks tolvane.kubernetes.v1, client speaks v4294967295 \xe2\x80\x94 update your engine");
  EXPECT_EQ(mismatch_reason(1, 1),
            "engine speaks tolvane.kubernetes.v1, client speaks v1 \xe2\x80\x94 update your engine");
  // The same 1 and 3 stand as literal bytes in the "engine version" encoding case, so a version
  // change has to be made in both places.
  EXPECT_EQ(ENGINE_PROTOCOL_MAJOR, 1u);
  EXPECT_EQ(ENGINE_PROTOCOL_MINOR, 3u);
}

}  // namespace
}  // namespace tolvane::messages
