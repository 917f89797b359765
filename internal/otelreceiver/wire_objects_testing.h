// The objects a decoded message holds, counted by reflection, for the
// tests and the fuzz harness of the wire-form count to compare with.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_WIRE_OBJECTS_TESTING_H_
#define PARVEL_INTERNAL_OTELRECEIVER_WIRE_OBJECTS_TESTING_H_

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstddef>
#include <vector>

namespace parvel::otelreceiver::testing {

inline size_t UnknownObjects(const google::protobuf::UnknownFieldSet& set) {
  size_t n = set.field_count();
  for (int i = 0; i < set.field_count(); ++i) {
    if (set.field(i).type() == google::protobuf::UnknownField::TYPE_GROUP) {
      n += UnknownObjects(set.field(i).group());
    }
  }
  return n;
}

// Below m, at every depth: its set message fields, the elements of its
// repeated fields, the text of a oneof's string, its unknown fields (those
// of unknown groups too).
inline size_t DecodedObjects(const google::protobuf::Message& m) {
  namespace pb = google::protobuf;
  const pb::Reflection* r = m.GetReflection();
  size_t n = UnknownObjects(r->GetUnknownFields(m));
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    const bool message = f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE;
    if (f->is_repeated()) {
      n += r->FieldSize(m, f);
      for (int i = 0; message && i < r->FieldSize(m, f); ++i) {
        n += DecodedObjects(r->GetRepeatedMessage(m, f, i));
      }
    } else if (message) {
      n += 1 + DecodedObjects(r->GetMessage(m, f));
    } else if (f->real_containing_oneof() != nullptr &&
               f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING) {
      n += 1;
    }
  }
  return n;
}

}  // namespace parvel::otelreceiver::testing

#endif  // PARVEL_INTERNAL_OTELRECEIVER_WIRE_OBJECTS_TESTING_H_
