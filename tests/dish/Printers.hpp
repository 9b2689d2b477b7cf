// Readable failure messages for the dish reader's values in tests.
#pragma once

#include <ostream>

#include "dish/DishError.hpp"
#include "dish/DishHistory.hpp"
#include "dish/DishReadResult.hpp"
#include "dish/DishStatus.hpp"
#include "dish/ProtoReader.hpp"

namespace vantry {

// GoogleTest finds PrintTo by argument-dependent lookup, so these overloads must stay in the
// namespace of the types they print. They are inline because several test files include this
// header.
inline void PrintTo(const ProtoError& error, std::ostream* out) { *out << error.what(); }
inline void PrintTo(const DishError& error, std::ostream* out) { *out << error.what(); }

inline void PrintTo(const ProtoField& field, std::ostream* out) {
  *out << "#" << field.number << "=";
  // Each accessor gives a null pointer when the value is of another kind, so the tests can simply
  // follow one another.
  if (auto* v = field.value.asVarint()) *out << "varint " << *v;
  if (auto* v = field.value.asFixed64()) *out << "fixed64 " << *v;
  if (auto* v = field.value.asFixed32()) *out << "fixed32 " << *v;
  // Bytes are shown by size alone, which keeps long payloads out of failure messages.
  if (auto* v = field.value.asBytes()) *out << "bytes[" << v->size() << "]";
}

// An absent rate prints as "-", which keeps it apart from a measured rate of zero.
inline void PrintTo(const DishStatus& s, std::ostream* out) {
  *out << "DishStatus{id=" << s.id << ", down=" << (s.downlinkBps ? std::to_string(*s.downlinkBps) : "-")
       << ", up=" << (s.uplinkBps ? std::to_string(*s.uplinkBps) : "-") << "}";
}

inline void PrintTo(const DishCursor& c, std::ostream* out) {
  *out << "DishCursor{" << c.dishID << ", " << c.counter << ", " << c.readAt.seconds << "}";
}

inline void PrintTo(const DateInterval& i, std::ostream* out) {
  *out << "[" << i.start.seconds << ", " << i.end.seconds << "]";
}

inline void PrintTo(const DishReadResult& r, std::ostream* out) {
  *out << "DishReadResult{days={";
  for (const auto& [day, bytes] : r.bytesByDay) *out << day << ":" << bytes << " ";
  *out << "}, down=" << r.downBytes << ", up=" << r.upBytes << ", samples=" << r.samples << ", gaps=";
  // Calls the interval overload directly, since a plain stream has no operator for it here.
  for (const auto& gap : r.gaps) PrintTo(gap, out);
  *out << ", cursor=";
  PrintTo(r.cursor, out);
  *out << "}";
}

}  // namespace vantry
