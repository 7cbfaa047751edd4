// Wire-level checks of the batch schema: the bytes and the schema facts the
// collector depends on, which a careless edit of rawdata.proto would break
// without any compile error in the agent.
#include "rawdata.pb.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace pb = org::kelvo::buffer;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileOptions;
using google::protobuf::Message;

namespace {

// Renders bytes as two hex digits and a space apiece, so a failed comparison prints readable wire
// data, e.g. "08 07 " for field 1 set to 7.
std::string hex(const std::string& bytes) {
  std::string out;
  // Two digits, the space and the terminating NUL fill these four chars exactly; a longer format
  // would be cut short by snprintf.
  char buf[4];
  // Reading as unsigned char matters for bytes from 0x80 up: a negative char would be promoted to
  // a negative int and print as ffffff80 instead of 80.
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  return out;
}

// Takes ints so that values such as 0xff and characters such as 'a' can share one list; as char
// elements, 0xff would be a narrowing error where char is signed. Building by push_back also keeps
// zero bytes, at which a string made from a C literal would end.
std::string bytesOf(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Uses the partial form, which skips the check for required fields, so a test can look at the
// bytes of an incomplete message too. A failed serialisation is recorded here and the caller
// carries on with whatever is in the string.
std::string encode(const Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializePartialToString(&out));
  return out;
}

// Looks the type up by full name in the pool of compiled-in schemas. A nested type is reached with
// a dot, as in "Dictionary.DictionaryEntry". An unknown name records a failure without stopping
// the test and returns null.
const Descriptor* message(const std::string& name) {
  const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName("org.kelvo.buffer." + name);
  EXPECT_NE(d, nullptr) << name;
  return d;
}

// Builds on message(), so an unknown message gives two failures, one from each helper, and no null
// dereference. The name is the one spelled in the schema, "agentId", not the lowercased accessor
// form agentid. Callers have to test the result for null before using it.
const FieldDescriptor* field(const std::string& messageName, const std::string& fieldName) {
  const Descriptor* d = message(messageName);
  const FieldDescriptor* f = d ? d->FindFieldByName(fieldName) : nullptr;
  EXPECT_NE(f, nullptr) << messageName << "." << fieldName;
  return f;
}

}  // namespace

TEST(RawdataEncoding, BatchWithIdAndAgentIdIsCompleteAndHoldsOnlyThem) {
  pb::RawData batch;
  batch.set_id(7);
  batch.set_agentid("ab");
  // True only while id and agentId are the sole required fields of RawData; making another field
  // required would fail here, and would also make batches from senders that don't set it
  // incomplete.
  EXPECT_TRUE(batch.IsInitialized());
  // field 1 varint 7, field 2 length-delimited "ab"
  EXPECT_EQ(hex(encode(batch)), hex(bytesOf({0x08, 0x07, 0x12, 0x02, 'a', 'b'})));
}

TEST(RawdataEncoding, UnsetOptionalsAreAbsentAndReadTheirDefaults) {
  // Read the defaults from a parsed message, as the collector would see them.
  pb::Transaction tx;
  // Holds because Transaction has no required fields, which is also why the full ParseFromString
  // below accepts empty input.
  EXPECT_TRUE(tx.IsInitialized());
  EXPECT_EQ(encode(tx), "");
  ASSERT_TRUE(tx.ParseFromString(""));
  EXPECT_EQ(tx.status(), pb::Transaction_Status_OK);
#pragma GCC diagnostic push
  // `type` is deprecated on the wire but its default is still part of the contract.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(tx.type(), pb::Transaction_Type_TRANSACTION);
#pragma GCC diagnostic pop

  pb::ThreadInfo thread;
  // ThreadInfo has a required field, state, so the full parse would return false on empty input;
  // the partial parse leaves it unset and still succeeds.
  ASSERT_TRUE(thread.ParsePartialFromString(""));
  EXPECT_EQ(thread.blockedtime(), -1);
  EXPECT_EQ(thread.waitedtime(), -1);
  // The getter returns -1 while the field is still absent, so a reader who must tell a sent -1
  // from an unset one has to ask has_blockedtime().
  EXPECT_FALSE(thread.has_blockedtime());

  pb::SqlRequest sql;
  ASSERT_TRUE(sql.ParseFromString(""));
  EXPECT_EQ(sql.fetchcount(), 0);

  pb::WSRequest ws;
  // This is the file-level Status, a different enum from Transaction.Status used above, although
  // both have OK and KO.
  EXPECT_EQ(ws.status(), pb::OK);
}

TEST(RawdataEncoding, DeprecatedFieldsEncodeLikeAnyOther) {
  pb::Transaction tx;
#pragma GCC diagnostic push
  // The agent still fills these deprecated fields; the collector reads them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  tx.set_dbquerycount(3);
  // POST is number 5 in ReqMethod, counting from CONNECT as 0. It supplies the last byte of the
  // expected string; the 0x05 before it is the second half of the tag.
  tx.set_reqmethod(pb::Transaction_ReqMethod_POST);
#pragma GCC diagnostic pop
  // field 16 varint: tag 16<<3 = 0x80 0x01; field 88 varint: tag 704 = 0xc0 0x05
  EXPECT_EQ(hex(encode(tx)), hex(bytesOf({0x80, 0x01, 0x03, 0xc0, 0x05, 0x05})));

  pb::Transaction back;
  ASSERT_TRUE(back.ParseFromString(encode(tx)));
#pragma GCC diagnostic push
  // Reading back the deprecated fields set above.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(back.dbquerycount(), 3);
  EXPECT_EQ(back.reqmethod(), pb::Transaction_ReqMethod_POST);
#pragma GCC diagnostic pop
}

// An int64 goes out as its 64-bit two's complement in groups of seven bits: nine groups carry 63
// bits, each as 0xff, and the tenth byte 0x01 carries the last. The leading 0x38 is the tag, 7<<3
// with wire type 0. Declared as sint64, the same -1 would be zigzag-coded to the single byte 0x01,
// and a reader of the old type would take it for 1.
TEST(RawdataEncoding, NegativeInt64IsATenByteVarint) {
  pb::Transaction tx;
  tx.set_starttime(-1);
  EXPECT_EQ(hex(encode(tx)),
            hex(bytesOf({0x38, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})));
}

TEST(RawdataEncoding, MissingRequiredFieldLeavesMessageUninitialised) {
  // Each case builds a complete message, shows it is initialised, then drops one
  // required field: only that field makes the difference.
  struct Case {
    // Schema spelling, because it is looked up through the descriptor: "callCount", where the
    // setter is set_callcount.
    const char* drop;
    // A factory rather than a finished message, so every case starts from a fresh complete object
    // and a field cleared in one case can't affect the next.
    std::function<std::unique_ptr<Message>()> complete;
  };
  auto param = [] {
    auto m = std::make_unique<pb::Param>();
    m->set_key("k");
    return std::unique_ptr<Message>(std::move(m));
  };
  auto keyValue = [] {
    auto m = std::make_unique<pb::KeyValue>();
    m->set_key("k");
    m->set_value("v");
    return std::unique_ptr<Message>(std::move(m));
  };
  auto sample = [] {
    auto m = std::make_unique<pb::SystemMetricSample>();
    m->set_key("cpu.load");
    m->set_timestamp(1);
    return std::unique_ptr<Message>(std::move(m));
  };
  auto metric = [] {
    auto m = std::make_unique<pb::Metric>();
    m->set_name("n");
    m->set_callcount(1);
    // Setting zero still counts as present: proto2 tracks whether a field was set apart from its
    // value, so a count of 0 satisfies the requirement.
    m->set_errorcount(0);
    m->set_maxtime(1);
    m->set_mintime(1);
    m->set_avgtime(1);
    m->set_firstcall(1);
    m->set_lastcall(1);
    return std::unique_ptr<Message>(std::move(m));
  };
  auto node = [] {
    auto m = std::make_unique<pb::CallTreeNode>();
    m->set_name("root");
    m->set_time(5);
    return std::unique_ptr<Message>(std::move(m));
  };
  // One row per required field, so a builder is repeated as often as its message has such fields.
  // When a field becomes required, its builder must set it and a row belongs here.
  const std::vector<Case> cases = {
      {"key", param},         {"value", keyValue},    {"key", keyValue},       {"timestamp", sample},
      {"name", metric},       {"callCount", metric},  {"errorCount", metric},  {"maxTime", metric},
      {"minTime", metric},    {"avgTime", metric},    {"firstCall", metric},   {"lastCall", metric},
      {"time", node},         {"name", node},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Message> m = c.complete();
    SCOPED_TRACE(m->GetTypeName() + " without " + c.drop);
    // Without this the final check could pass for the wrong reason: a builder that forgot another
    // required field would be incomplete before anything was dropped.
    ASSERT_TRUE(m->IsInitialized());
    const FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(c.drop);
    ASSERT_NE(f, nullptr);
    // Reflection clears the field by descriptor, which lets one loop serve unrelated message
    // types. Clearing removes the presence mark as well as the value, unlike setting an empty
    // string or 0.
    m->GetReflection()->ClearField(m.get(), f);
    EXPECT_FALSE(m->IsInitialized());
  }
}

// IsInitialized descends into submessages that are present, so one bad entry deep in a batch makes
// the whole batch incomplete. The first half repairs the header to show that its missing key was
// the cause; the second half goes further down, through a call tree.
TEST(RawdataEncoding, IncompleteNestedMessageMakesTheBatchIncomplete) {
  pb::RawData batch;
  batch.set_id(1);
  batch.set_agentid("a");
  pb::Param* header = batch.add_transactions()->add_reqheaders();
  header->set_value("no key");
  EXPECT_FALSE(batch.IsInitialized());
  header->set_key("Host");
  EXPECT_TRUE(batch.IsInitialized());

  pb::CallTreeNode* child = batch.add_transactions()->mutable_calltree()->mutable_rootnode();
  // The root gets both its required fields, so its incomplete child is what remains to be found.
  // CallTreeNode contains itself through childs, and the check has to follow that recursion.
  child->set_name("root");
  child->set_time(1);
  child->add_childs()->set_name("leaf without time");
  EXPECT_FALSE(batch.IsInitialized());
}

TEST(RawdataSchema, FileHeader) {
  const FileDescriptor* file = pb::RawData::descriptor()->file();
  // The name is the path protoc was given relative to its import root, so compiling the schema
  // from another root can change it without touching the file.
  EXPECT_EQ(file->name(), "rawdata.proto");
  EXPECT_EQ(file->package(), "org.kelvo.buffer");
  // This option affects neither the C++ classes nor the bytes; it names the outer class in
  // generated Java code, which breaks at compile time there if it changes.
  EXPECT_EQ(file->options().java_outer_classname(), "RawDataProtocol");
  EXPECT_EQ(file->options().optimize_for(), FileOptions::SPEED);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  const std::vector<std::string> order = {
      "RawData",          "ServerConfig",        "JvmInfo",       "KeyValue",
      "HeapMemory",       "GcActivity",          "ThreadActivity", "ThreadInfo",
      "ThreadInfoList",   "CallTree",            "CallTreeNode",  "SessionActivity",
      "Transaction",      "Layer",               "LayerDetail",   "CustomNumericValue",
      "CustomSegmentValues", "SqlRequest",       "JMSMessage",    "WSRequest",
      "Metric",           "Param",               "Error",         "MethodCallSamplig",
      "ItemMetric",       "MBean",               "MBeanAttributeInfo", "Dictionary",
      "TroubleshootingEvents", "SystemMetricSample"};
  // Fatal on purpose: the loop below indexes order by the schema's own count, which would run past
  // the end if a message had been added.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(order.size()));
  for (int i = 0; i < file->message_type_count(); ++i) EXPECT_EQ(file->message_type(i)->name(), order[i]);
  // Counts top-level enums only; those declared inside a message, such as ThreadInfo.State, belong
  // to that message's descriptor.
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "Status");

  // Packing would change the bytes of every repeated scalar the collector reads;
  // declaration order keeps the generated serialiser writing fields in number order.
  std::vector<const Descriptor*> all;
  for (int i = 0; i < file->message_type_count(); ++i) all.push_back(file->message_type(i));
  // The list grows while it is walked: nested types are appended and visited later, which reaches
  // nesting of any depth. That is why the loop uses an index and asks for the size again on each
  // turn; push_back may reallocate and would invalidate iterators.
  for (size_t i = 0; i < all.size(); ++i) {
    const Descriptor* d = all[i];
    for (int n = 0; n < d->nested_type_count(); ++n) all.push_back(d->nested_type(n));
    for (int f = 0; f < d->field_count(); ++f) {
      EXPECT_FALSE(d->field(f)->is_packed()) << d->field(f)->full_name();
      if (f > 0) {
        EXPECT_LT(d->field(f - 1)->number(), d->field(f)->number()) << d->field(f)->full_name();
      }
    }
  }
}

// Compares number, type, label and referenced type of chosen fields with a table written by hand.
// This catches changes that sample bytes can hide: int32 and uint32 encode small positive values
// alike, and optional and required fields look the same on the wire.
TEST(RawdataSchema, FieldsThatAreEasyToGetWrong) {
  struct Case {
    const char* message;
    const char* field;
    int number;
    FieldDescriptor::Type type;
    FieldDescriptor::Label label;
    const char* typeName;  // message or enum type, empty for scalars
  };
  const FieldDescriptor::Label opt = FieldDescriptor::LABEL_OPTIONAL;
  const FieldDescriptor::Label req = FieldDescriptor::LABEL_REQUIRED;
  const FieldDescriptor::Label rep = FieldDescriptor::LABEL_REPEATED;
  const Case cases[] = {
      {"RawData", "id", 1, FieldDescriptor::TYPE_INT64, req, ""},
      {"RawData", "agentId", 2, FieldDescriptor::TYPE_STRING, req, ""},
      {"RawData", "samples", 9, FieldDescriptor::TYPE_MESSAGE, rep, "org.kelvo.buffer.MethodCallSamplig"},
      {"RawData", "userAgent", 20, FieldDescriptor::TYPE_MESSAGE, opt, "org.kelvo.buffer.Dictionary"},
      {"RawData", "systemMetrics", 24, FieldDescriptor::TYPE_MESSAGE, rep, "org.kelvo.buffer.SystemMetricSample"},
      {"ServerConfig", "kelvoVersion", 22, FieldDescriptor::TYPE_STRING, opt, ""},
      {"ThreadInfo", "state", 4, FieldDescriptor::TYPE_ENUM, req, "org.kelvo.buffer.ThreadInfo.State"},
      {"Transaction", "status", 10, FieldDescriptor::TYPE_ENUM, opt, "org.kelvo.buffer.Transaction.Status"},
      {"Transaction", "upstreamCorrelationId", 37, FieldDescriptor::TYPE_UINT32, opt, ""},
      {"Transaction", "extendedCodes", 42, FieldDescriptor::TYPE_MESSAGE, rep, "org.kelvo.buffer.KeyValue"},
      {"Transaction", "respStatusCode", 85, FieldDescriptor::TYPE_INT32, opt, ""},
      {"Transaction", "reqMethod", 88, FieldDescriptor::TYPE_ENUM, opt, "org.kelvo.buffer.Transaction.ReqMethod"},
      {"Transaction", "urlID", 89, FieldDescriptor::TYPE_INT32, opt, ""},
      {"Transaction", "layers", 109, FieldDescriptor::TYPE_MESSAGE, rep, "org.kelvo.buffer.Layer"},
      {"Transaction", "reqHeaders", 112, FieldDescriptor::TYPE_MESSAGE, rep, "org.kelvo.buffer.Param"},
      {"LayerDetail", "values", 8, FieldDescriptor::TYPE_INT64, rep, ""},
      {"LayerDetail", "correlationIds", 11, FieldDescriptor::TYPE_UINT32, rep, ""},
      {"CustomNumericValue", "value", 2, FieldDescriptor::TYPE_DOUBLE, opt, ""},
      {"WSRequest", "status", 7, FieldDescriptor::TYPE_ENUM, opt, "org.kelvo.buffer.Status"},
      {"JMSMessage", "status", 8, FieldDescriptor::TYPE_ENUM, opt, "org.kelvo.buffer.Status"},
      {"CallTreeNode", "childs", 3, FieldDescriptor::TYPE_MESSAGE, rep, "org.kelvo.buffer.CallTreeNode"},
      {"Dictionary.DictionaryEntry", "id", 2, FieldDescriptor::TYPE_INT32, req, ""},
      {"MBean", "collectingTime", 3, FieldDescriptor::TYPE_INT64, req, ""},
      {"Metric", "group", 1, FieldDescriptor::TYPE_STRING, opt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const FieldDescriptor* f = field(c.message, c.field);
    // The helper has already recorded the failure, so the loop moves on and still checks the
    // remaining rows.
    if (f == nullptr) continue;
    EXPECT_EQ(f->number(), c.number);
    EXPECT_EQ(f->type(), c.type);
    EXPECT_EQ(f->label(), c.label);
    // Stays empty for scalars, matching the "" in the table. A field refers to a message or an
    // enum but not both, so at most one of the two branches fills it. The full name is needed to
    // tell org.kelvo.buffer.Status from org.kelvo.buffer.Transaction.Status.
    std::string typeName;
    if (f->message_type() != nullptr) typeName = f->message_type()->full_name();
    if (f->enum_type() != nullptr) typeName = f->enum_type()->full_name();
    EXPECT_EQ(typeName, c.typeName);
  }
}

TEST(RawdataSchema, ExplicitDefaults) {
  struct Case {
    const char* message;
    const char* field;
    // Wide enough for both integer widths. Enum rows hold a 0 here that isn't compared.
    long long intDefault;
    const char* enumDefault;  // empty for integer fields
  };
  const Case cases[] = {
      {"ThreadInfo", "blockedTime", -1, ""}, {"ThreadInfo", "waitedTime", -1, ""},
      {"SqlRequest", "fetchCount", 0, ""},   {"SqlRequest", "fetchMax", 0, ""},
      {"Transaction", "dbQueryCount", 0, ""}, {"Transaction", "dbQueryTotal", 0, ""},
      {"Transaction", "status", 0, "OK"},    {"Transaction", "type", 0, "TRANSACTION"},
      {"WSRequest", "status", 0, "OK"},      {"JMSMessage", "status", 0, "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const FieldDescriptor* f = field(c.message, c.field);
    if (f == nullptr) continue;
    // True only for a default written in the schema. For rows whose value is 0 or the first enum
    // value this is the check that counts, as an unwritten default would read the same.
    EXPECT_TRUE(f->has_default_value());
    // The descriptor has a separate accessor for each C++ type, and each is valid only for a field
    // of that type. The last branch therefore takes it that the row is an int64; a row of another
    // type needs its own branch.
    if (*c.enumDefault != '\0') {
      EXPECT_EQ(f->default_value_enum()->name(), c.enumDefault);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_INT32) {
      EXPECT_EQ(f->default_value_int32(), c.intDefault);
    } else {
      EXPECT_EQ(f->default_value_int64(), c.intDefault);
    }
  }
}

TEST(RawdataSchema, EnumValues) {
  struct Case {
    const char* enumName;
    // A value's position is its expected number, so GET, third in its list, must be 2. An enum
    // with gaps or a different start can't be described this way.
    std::vector<const char*> values;  // in number order from 0
  };
  const Case cases[] = {
      {"Status", {"OK", "KO"}},
      {"Transaction.Status", {"OK", "KO"}},
      {"Transaction.Type", {"TRANSACTION", "SUB_TRANSACTION", "SQL_REQUEST"}},
      {"Transaction.ReqMethod", {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "TRACE"}},
      {"ThreadInfo.State", {"NEW", "RUNNABLE", "BLOCKED", "WAITING", "TIMED_WAITING", "TERMINATED"}},
      {"TroubleshootingEvents.EventType", {"ConnectionLeak", "OutOfMemory"}},
      {"SqlRequest.RequestType", {"JDBC", "CACHE"}},
      {"WSRequest.WSType", {"SOAP", "REST", "SOAPJAXRPC"}},
      {"JMSMessage.JMSType", {"QUEUE", "TOPIC"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enumName);
    const EnumDescriptor* e =
        DescriptorPool::generated_pool()->FindEnumTypeByName(std::string("org.kelvo.buffer.") + c.enumName);
    ASSERT_NE(e, nullptr);
    // Fails on an added value as well as a removed one, and has to stop the test, since the loop
    // reads the descriptor by the table's size.
    ASSERT_EQ(e->value_count(), static_cast<int>(c.values.size()));
    for (size_t i = 0; i < c.values.size(); ++i) {
      EXPECT_EQ(e->value(static_cast<int>(i))->name(), c.values[i]);
      EXPECT_EQ(e->value(static_cast<int>(i))->number(), static_cast<int>(i));
    }
  }
}

// Checks the flag in both directions, because neighbours are easily confused:
// LayerDetail.extendedCodes is deprecated and LayerDetail.extCodes is not. The flag leaves the
// encoding alone but makes the C++ accessors raise deprecation warnings, which the tests above
// silence where they use such fields.
TEST(RawdataSchema, DeprecatedOption) {
  struct Case {
    const char* message;
    const char* field;
    bool deprecated;
  };
  const Case cases[] = {
      {"RawData", "samples", true},          {"RawData", "metrics", true},
      {"RawData", "transactions", false},    {"ServerConfig", "hostName", true},
      {"ServerConfig", "hostAddress", false}, {"Transaction", "url", true},
      {"Transaction", "sessionId", false},   {"Transaction", "dbQueryCount", true},
      {"Transaction", "sqlRequests", true},  {"Transaction", "type", true},
      {"Transaction", "reqMethod", true},    {"Transaction", "respStatusCode", false},
      {"Transaction", "wsRequests", true},   {"Transaction", "dbQueryTotal", true},
      {"Transaction", "reqHeaders", false},  {"LayerDetail", "extendedCodes", true},
      {"LayerDetail", "extCodes", false},    {"Error", "stacktrace", true},
      {"SqlRequest", "fetchCount", false},
  };
  for (const Case& c : cases) {
    const FieldDescriptor* f = field(c.message, c.field);
    if (f == nullptr) continue;
    EXPECT_EQ(f->options().deprecated(), c.deprecated) << c.message << "." << c.field;
  }
}
