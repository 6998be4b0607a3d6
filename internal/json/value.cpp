// Object and Value: members in order, shared containers, iterative release.
#include "json/json.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::json {

const Value* Object::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) {
      return &it->second;
    }
  }
  return nullptr;
}

Value* Object::find(std::string_view key) { return const_cast<Value*>(static_cast<const Object*>(this)->find(key)); }

void Object::set(std::string key, Value v) {
  if (Value* old = find(key)) {
    *old = std::move(v);
    return;
  }
  append(std::move(key), std::move(v));
}

void Object::append(std::string key, Value v) {
  // Most objects have a few members: room for them in one allocation.
  if (members_.empty()) members_.reserve(4);
  members_.emplace_back(std::move(key), std::move(v));
}

namespace {

// Whether the variant holds an array or object that no other Value shares.
template <class V>
bool soleContainer(const V& v) {
  if (const auto* a = std::get_if<std::shared_ptr<Array>>(&v)) {
    return *a && a->use_count() == 1;
  }
  if (const auto* o = std::get_if<std::shared_ptr<Object>>(&v)) {
    return *o && o->use_count() == 1;
  }
  return false;
}

// Whether destroying v destroys a container inside a container.
bool nests(const Value& v) {
  auto container = [](const Value& c) { return c.isArray() || c.isObject(); };
  if (v.isArray()) {
    const Array& a = v.asArray();
    return std::any_of(a.begin(), a.end(), container);
  }
  if (v.isObject()) {
    const auto& ms = v.asObject().members();
    return std::any_of(ms.begin(), ms.end(), [&](const Member& m) { return container(m.second); });
  }
  return false;
}

// Moves the nested containers of v that nobody else holds, and that hold
// containers themselves, into pending; the others go with v's own container,
// one level deep. So destroying a deep value never recurses, and a shallow
// one needs no pending list.
void detachChildren(Value& v, std::vector<Value>& pending) {
  auto take = [&](Value& child) {
    if (nests(child)) {
      pending.push_back(std::move(child));
    }
  };
  if (v.isArray()) {
    for (Value& c : v.asArray()) {
      take(c);
    }
  } else {
    for (Member& m : v.asObject().members()) {
      take(m.second);
    }
  }
}

}  // namespace

Value::~Value() {
  if (!soleContainer(v_)) {
    return;
  }
  std::vector<Value> pending;
  detachChildren(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    if (soleContainer(v.v_)) {
      detachChildren(v, pending);
    }
  }
}

Value::Kind Value::kind() const {
  switch (v_.index()) {
    case 1: return Kind::Bool;
    case 2: return Kind::Number;
    case 3: return Kind::Int;
    case 4: return Kind::Double;
    case 5: return Kind::String;
    case 6: return Kind::Array;
    case 7: return Kind::Object;
    default: return Kind::Null;
  }
}

bool Value::isNumber() const {
  Kind k = kind();
  return k == Kind::Number || k == Kind::Int || k == Kind::Double;
}

// The accessors never throw: asking a value for the wrong kind yields an empty
// value of the asked kind (callers check the kind first where input decides).
bool Value::asBool() const {
  const bool* b = std::get_if<bool>(&v_);
  return b != nullptr && *b;
}

const std::string& Value::asString() const {
  static const std::string empty;
  const std::string* s = std::get_if<std::string>(&v_);
  return s != nullptr ? *s : empty;
}

const Number& Value::asNumber() const {
  static const Number empty;
  const Number* n = std::get_if<Number>(&v_);
  return n != nullptr ? *n : empty;
}

std::int64_t Value::asInt() const {
  const std::int64_t* i = std::get_if<std::int64_t>(&v_);
  return i != nullptr ? *i : 0;
}

double Value::asDouble() const {
  const double* d = std::get_if<double>(&v_);
  return d != nullptr ? *d : 0.0;
}

const json::Array& Value::asArray() const {
  static const json::Array empty;
  const auto* p = std::get_if<std::shared_ptr<json::Array>>(&v_);
  return p != nullptr && *p ? **p : empty;
}

const json::Object& Value::asObject() const {
  static const json::Object empty;
  const auto* p = std::get_if<std::shared_ptr<json::Object>>(&v_);
  return p != nullptr && *p ? **p : empty;
}

namespace {

// Mutable access makes the container this value's own first (copies of a
// Value share it until then), so changing one copy never changes another. A
// value of another kind becomes an empty container.
template <class T, class V>
T& ownContainer(V& v) {
  auto* p = std::get_if<std::shared_ptr<T>>(&v);
  if (p == nullptr || !*p) {
    v = std::make_shared<T>();
    p = std::get_if<std::shared_ptr<T>>(&v);
  } else if (p->use_count() > 1) {
    *p = std::make_shared<T>(**p);
  }
  return **p;
}

}  // namespace

json::Array& Value::asArray() { return ownContainer<json::Array>(v_); }
json::Object& Value::asObject() { return ownContainer<json::Object>(v_); }

}  // namespace ostrel::json
