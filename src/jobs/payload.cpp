// Reading a poll reply into its job and typed request as the reply is parsed.
//
// Each value of the reply is read by a node that knows what it wants from it; a node is handed its
// value either as one scalar or as begin, the container's members or elements (each read by the
// node that child() returns), and end. A parent takes a child's result when the next member or
// element starts, or when the parent itself ends. Nodes that are reused for each element start
// afresh from their reset().
#include "jobs/payload.h"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace vantorel {

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// ---- number and text rules ----

// A number in its default text form: the shortest digits that read back as the same double, plain
// while the decimal exponent lies in [-4, 6), else d.ddde±XX.
std::string numberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";

  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr);
  const std::size_t e = sci.find('e');
  int exp = 0;
  const char* expStart = sci.data() + e + 1;
  if (*expStart == '+') ++expStart;
  std::from_chars(expStart, sci.data() + sci.size(), exp);
  // to_chars already writes the exponent with its sign and at least two digits.
  if (exp < -4 || exp >= 6) return std::string(sci);
  // In this range the wire form is the plain shortest form too.
  return json::formatDouble(v);
}

// Truncation toward zero; values outside the int64 range are clamped, since converting them
// directly is undefined behaviour. NaN has no sensible integer and gives 0.
int64_t truncateDouble(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exactly representable
  if (v >= kTwo63) return kInt64Max;
  if (v < -kTwo63) return kInt64Min;
  return static_cast<int64_t>(v);
}

// Strict base-10 parse: optional sign, then one or more digits and nothing else. A well-formed
// number beyond the int64 range gives the nearest limit; anything malformed gives 0.
int64_t parseInt(std::string_view s) {
  // from_chars takes a minus sign but not a plus, and nothing may follow the digits.
  if (s.size() > 1 && s.front() == '+' && s[1] >= '0' && s[1] <= '9') s.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return 0;
  if (ec == std::errc::result_out_of_range) return s.front() == '-' ? kInt64Min : kInt64Max;
  return ec == std::errc() ? v : 0;
}

// A number where a list element or a record member wants an int64: the double written back as
// JSON, when that text is a plain integer within 64 bits. Above 2^53 the text carries the shortest
// digits padded with zeros, which is what counts, not the double's exact value.
std::optional<int64_t> wholeNumber(double v) {
  const std::string text = json::formatDouble(v);
  int64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// ---- values as the parse hands them over ----

struct Scalar {
  enum class Kind { Null, Bool, Integer, Unsigned, Floating, String };
  Kind kind = Kind::Null;
  bool flag = false;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  double floating = 0;
  std::string* text = nullptr;  // may be moved from

  bool isNumber() const { return kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Floating; }
  // Every number of a payload stands for a double.
  double number() const {
    switch (kind) {
      case Kind::Integer: return static_cast<double>(integer);
      case Kind::Unsigned: return static_cast<double>(unsignedInteger);
      default: return floating;
    }
  }
  std::string_view kindName() const {
    switch (kind) {
      case Kind::Null: return "null";
      case Kind::Bool: return "bool";
      case Kind::String: return "string";
      default: return "number";
    }
  }
  // The number as a type error shows it: integers as written, others in their wire form.
  std::string numberShown() const {
    switch (kind) {
      case Kind::Integer: return std::to_string(integer);
      case Kind::Unsigned: return std::to_string(unsignedInteger);
      default: return json::formatDouble(floating);
    }
  }
  std::string defaultText() const {
    switch (kind) {
      case Kind::Null: return "<nil>";
      case Kind::Bool: return flag ? "true" : "false";
      case Kind::String: return std::move(*text);
      default: return numberText(number());
    }
  }
};

std::string_view containerName(bool object) { return object ? "object" : "array"; }

class Node {
 public:
  virtual ~Node() = default;
  virtual void scalar(Scalar& v) = 0;
  virtual void begin(bool object) = 0;
  // standIn: set when strings come as read (see json::Events::keepsStandIns). Only a key whose
  // bytes decide something (the order of a text's object members) needs repairing here; member
  // names that match a field never hold one.
  virtual void key(std::string&, std::optional<char>) {}
  virtual Node& child() = 0;
  virtual void end() = 0;
};

// Hands the parse events to the node of the value they belong to.
class Feed final : public json::Events {
 public:
  explicit Feed(Node& root) : root_(root) {}

  void null() override { deliver(Scalar{}); }
  void boolean(bool v) override { deliver(Scalar{.kind = Scalar::Kind::Bool, .flag = v}); }
  void integer(int64_t v) override { deliver(Scalar{.kind = Scalar::Kind::Integer, .integer = v}); }
  void unsignedInteger(uint64_t v) override { deliver(Scalar{.kind = Scalar::Kind::Unsigned, .unsignedInteger = v}); }
  void floating(double v) override { deliver(Scalar{.kind = Scalar::Kind::Floating, .floating = v}); }
  void string(std::string& v) override { deliver(Scalar{.kind = Scalar::Kind::String, .text = &v}); }
  void beginObject() override { open(true); }
  void beginArray() override { open(false); }
  void key(std::string& name) override { open_.back()->key(name, standIn_); }
  // Strings are kept as read, and what the request keeps is repaired once the parse is over: a
  // long string of invalid bytes then is not tripled while the lexer still holds it twice.
  bool keepsStandIns() const override { return true; }
  void standIn(char c) override { standIn_ = c; }
  std::optional<char> standInByte() const { return standIn_; }
  void endObject() override { close(); }
  void endArray() override { close(); }

 private:
  Node& target() { return open_.empty() ? root_ : open_.back()->child(); }
  void deliver(Scalar v) { target().scalar(v); }
  void open(bool object) {
    Node& node = target();
    node.begin(object);
    open_.push_back(&node);
  }
  void close() {
    Node* node = open_.back();
    open_.pop_back();
    node->end();
  }

  Node& root_;
  std::vector<Node*> open_;
  std::optional<char> standIn_;
};

// Skips a value, nested values included.
class Skip final : public Node {
 public:
  void scalar(Scalar&) override {}
  void begin(bool) override {}
  Node& child() override { return *this; }
  void end() override {}
};

// Keeps a scalar value (strings moved in) and skips a container, noting only its kind.
class Capture final : public Node {
 public:
  void reset() {
    value = Scalar{};
    stored.clear();
    container.reset();
    depth_ = 0;
  }
  void scalar(Scalar& v) override {
    if (depth_ > 0) return;
    value = v;
    if (v.kind == Scalar::Kind::String) {
      stored = std::move(*v.text);
      value.text = &stored;
    }
  }
  void begin(bool object) override {
    if (depth_++ == 0) container = object;
  }
  Node& child() override { return *this; }
  void end() override { --depth_; }

  Scalar value;
  std::string stored;
  std::optional<bool> container;  // set for a container: whether it is an object

 private:
  std::size_t depth_ = 0;
};

// ---- the default text form ----

void putLength(std::string& out, std::size_t n) {
  do {
    out.push_back(static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    n >>= 7;
  } while (n != 0);
}

std::string_view takeLengthPrefixed(std::string_view& in) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    n |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  const std::string_view out = in.substr(0, n);
  in.remove_prefix(n);
  return out;
}

// The default text form of a value. Each open object keeps its members' keys and texts packed in
// one buffer, since they are written in byte order of their keys once the object ends, a repeated
// key keeping its last value; a member costs a few bytes beyond its key and text, not the size of
// two strings.
class Text final : public Node {
 public:
  void reset() {
    frames_.clear();
    text_.clear();
    entries_ = 0;
  }
  std::string take() { return std::move(text_); }
  // Whether a list or object held more values than a text is given from.
  bool overCap() const { return entries_ > kMaxTextEntries; }

  void scalar(Scalar& v) override {
    if (frames_.empty()) {
      text_ = v.defaultText();
      return;
    }
    if (counted()) add(v.defaultText());
  }
  void begin(bool object) override {
    if (!frames_.empty()) (void)counted();
    Frame& f = frames_.emplace_back();
    f.object = object;
    if (!object) f.text = "[";
  }
  void key(std::string& name, std::optional<char> standIn) override {
    if (standIn) json::repairStandIns(name, *standIn);
    frames_.back().key = name;
  }
  Node& child() override { return *this; }
  void end() override {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    std::string text = f.object ? objectText(f) : std::move(f.text.append("]"));
    if (frames_.empty()) {
      text_ = std::move(text);
    } else if (!overCap()) {
      add(text);
    }
  }

 private:
  // Counts a value inside the outermost list or object; past the cap nothing more is written.
  bool counted() { return ++entries_ <= kMaxTextEntries; }

  struct Frame {
    bool object = false;
    bool first = true;
    std::string text;  // an array's text so far
    std::string key;   // an object's key awaiting its value
    std::string packed;  // an object's members: key and text, each after its length
    std::vector<std::size_t> members;  // where each member starts in packed
  };

  void add(const std::string& text) {
    Frame& f = frames_.back();
    if (!f.object) {
      if (!f.first) f.text.push_back(' ');
      f.first = false;
      f.text += text;
      return;
    }
    f.members.push_back(f.packed.size());
    putLength(f.packed, f.key.size());
    f.packed += f.key;
    putLength(f.packed, text.size());
    f.packed += text;
  }

  static std::string objectText(Frame& f) {
    auto keyAt = [&f](std::size_t at) {
      std::string_view rest = std::string_view(f.packed).substr(at);
      return takeLengthPrefixed(rest);
    };
    std::stable_sort(f.members.begin(), f.members.end(),
                     [&](std::size_t a, std::size_t b) { return keyAt(a) < keyAt(b); });
    std::string out = "map[";
    bool first = true;
    for (std::size_t i = 0; i < f.members.size(); ++i) {
      std::string_view rest = std::string_view(f.packed).substr(f.members[i]);
      const std::string_view key = takeLengthPrefixed(rest);
      if (i + 1 < f.members.size() && keyAt(f.members[i + 1]) == key) continue;  // a later value replaces it
      if (!first) out.push_back(' ');
      first = false;
      out.append(key).push_back(':');
      out.append(takeLengthPrefixed(rest));
    }
    out.push_back(']');
    return out;
  }

  std::vector<Frame> frames_;
  std::string text_;
  std::size_t entries_ = 0;
};

// An integer: a number truncated toward zero, a strictly decimal text, else 0.
class Integer final : public Node {
 public:
  void reset() {
    value = 0;
    depth_ = 0;
  }
  void scalar(Scalar& v) override {
    if (depth_ > 0) return;
    if (v.isNumber()) {
      value = truncateDouble(v.number());
    } else if (v.kind == Scalar::Kind::String) {
      value = parseInt(*v.text);
    }
  }
  void begin(bool) override { ++depth_; }
  Node& child() override { return *this; }
  void end() override { --depth_; }

  int64_t value = 0;

 private:
  std::size_t depth_ = 0;
};

// A list of integers, up to its cap.
struct IntList {
  std::vector<int64_t> items;
  bool overCap = false;
};

class IntListNode final : public Node {
 public:
  explicit IntListNode(std::size_t cap) : cap_(cap) {}
  void reset() {
    list_ = IntList{};
    array_ = false;
    depth_ = 0;
  }
  bool isArray() const { return array_; }
  IntList take() {
    list_.items.shrink_to_fit();
    return std::move(list_);
  }

  void scalar(Scalar& v) override {
    if (depth_ != 1) return;
    add(v.isNumber() ? wholeNumber(v.number()).value_or(0) : 0);
  }
  void begin(bool object) override {
    if (depth_ == 0) array_ = !object;
    if (depth_ == 1) add(0);  // a nested list or object is no integer
    ++depth_;
  }
  Node& child() override { return *this; }
  void end() override { --depth_; }

 private:
  void add(int64_t v) {
    if (!array_) return;
    if (list_.items.size() < cap_) {
      list_.items.push_back(v);
    } else {
      list_.overCap = true;
    }
  }

  std::size_t cap_;
  IntList list_;
  bool array_ = false;
  std::size_t depth_ = 0;
};

// ---- records of a list: routes and probes ----

// For each member name, its last value when that value fits the field, else nothing. The fields
// are assigned from the names in byte order, so a field takes the value of the last name in that
// order whose value fits: the order in which a payload object, sorted by its keys, has always
// been bound to records.
template <typename T>
using ByName = std::map<std::string, std::optional<T>>;

template <typename T>
void assignLast(const ByName<T>& values, T& field) {
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    if (it->second) {
      field = *it->second;
      return;
    }
  }
}

// One element of a routes or probes list: an object whose members the subclass binds by field
// number (fieldOf), a list field read by an integer list node, every other by a capture; any other
// kind of element is a zero record.
class Element : public Node {
 public:
  Element() : statuses_(kMaxExpectedStatuses) {}

  void resetElement() {
    object_ = false;
    field_ = -1;
    pending_ = false;
    clearFields();
  }

  void scalar(Scalar&) override {}  // no record: a zero element
  void begin(bool object) override { object_ = object; }
  void key(std::string& name, std::optional<char>) override {
    harvest();
    field_ = fieldOf(name);
    name_ = name;
  }
  Node& child() override {
    if (!object_ || field_ < 0) return skip_;
    pending_ = true;
    if (isList(field_)) {
      statuses_.reset();
      return statuses_;
    }
    capture_.reset();
    return capture_;
  }
  void end() override { harvest(); }

 protected:
  virtual int fieldOf(std::string_view name) const = 0;
  virtual bool isList(int) const { return false; }
  virtual void clearFields() = 0;
  virtual void store(int field, const std::string& name, const Capture& value) = 0;
  virtual void storeList(int, const std::string&, IntListNode&) {}

 private:
  void harvest() {
    if (!pending_) return;
    pending_ = false;
    if (isList(field_)) {
      storeList(field_, name_, statuses_);
    } else {
      store(field_, name_, capture_);
    }
  }

  Skip skip_;
  Capture capture_;
  IntListNode statuses_;
  bool object_ = false;
  int field_ = -1;
  bool pending_ = false;
  std::string name_;
};

class RouteElement final : public Element {
 public:
  Route take() {
    Route r;
    assignLast(domain_, r.Domain);
    assignLast(target_, r.Target);
    return r;
  }

 private:
  int fieldOf(std::string_view name) const override {
    if (json::foldedEqual(name, "domain")) return 0;
    if (json::foldedEqual(name, "target")) return 1;
    return -1;
  }
  void clearFields() override {
    domain_.clear();
    target_.clear();
  }
  void store(int field, const std::string& name, const Capture& c) override {
    std::optional<std::string> v;
    if (c.value.kind == Scalar::Kind::String && !c.container) v = c.stored;
    (field == 0 ? domain_ : target_)[name] = std::move(v);
  }

  ByName<std::string> domain_, target_;
};

class ProbeElement final : public Element {
 public:
  Probe take(bool& statusesOverCap) {
    Probe p;
    assignLast(url_, p.URL);
    IntList statuses;
    assignLast(statuses_, statuses);
    p.ExpectedStatus = std::move(statuses.items);
    statusesOverCap = statuses.overCap;
    int64_t* ints[] = {&p.Retries, &p.TimeoutSec, &p.IntervalSec, &p.StartSec};
    for (int i = 0; i < 4; ++i) assignLast(ints_[i], *ints[i]);
    return p;
  }

 private:
  // url, expectedStatus, then the integers.
  static constexpr std::string_view kNames[] = {"url", "expectedStatus", "retries", "timeoutSec", "intervalSec",
                                                "startSec"};
  int fieldOf(std::string_view name) const override {
    for (int i = 0; i < 6; ++i) {
      if (json::foldedEqual(name, kNames[i])) return i;
    }
    return -1;
  }
  bool isList(int field) const override { return field == 1; }
  void clearFields() override {
    url_.clear();
    statuses_.clear();
    for (auto& m : ints_) m.clear();
  }
  void store(int field, const std::string& name, const Capture& c) override {
    if (field == 0) {
      std::optional<std::string> v;
      if (c.value.kind == Scalar::Kind::String && !c.container) v = c.stored;
      url_[name] = std::move(v);
      return;
    }
    std::optional<int64_t> v;
    if (!c.container && c.value.isNumber()) v = wholeNumber(c.value.number());
    ints_[field - 2][name] = v;
  }
  void storeList(int, const std::string& name, IntListNode& list) override {
    std::optional<IntList> v;
    if (list.isArray()) v = list.take();
    statuses_[name] = std::move(v);
  }

  ByName<std::string> url_;
  ByName<IntList> statuses_;
  ByName<int64_t> ints_[4];
};

// A list of routes or probes, up to its cap; its first problem (the list or a probe's statuses
// past their cap) is kept for the job to fail with.
template <typename ElementNode, typename Record>
class RecordList final : public Node {
 public:
  RecordList(std::string_view field, std::size_t cap) : field_(field), cap_(cap) {}
  void reset() {
    items_.clear();
    array_ = false;
    pending_ = false;
    count_ = 0;
    problem_.reset();
  }
  std::vector<Record> take() {
    if (!array_) items_.clear();
    items_.shrink_to_fit();
    return std::move(items_);
  }
  std::optional<Error> problem() const { return problem_; }

  void scalar(Scalar&) override {}
  void begin(bool object) override { array_ = !object; }
  Node& child() override {
    harvest();
    if (!array_) return skip_;
    element_.resetElement();
    pending_ = true;
    return element_;
  }
  void end() override { harvest(); }

 private:
  void harvest() {
    if (!pending_) return;
    pending_ = false;
    const std::size_t index = count_++;
    if (index >= cap_) {
      if (!problem_) {
        problem_ = Error("payload field \"" + std::string(field_) + "\" has more than " + std::to_string(cap_) +
                         " entries");
      }
      return;
    }
    if constexpr (std::is_same_v<Record, Probe>) {
      bool statusesOverCap = false;
      items_.push_back(element_.take(statusesOverCap));
      if (statusesOverCap && !problem_) {
        problem_ = Error("payload field \"" + std::string(field_) + "[" + std::to_string(index) +
                         "].expectedStatus\" has more than " + std::to_string(kMaxExpectedStatuses) + " entries");
      }
    } else {
      items_.push_back(element_.take());
    }
  }

  std::string_view field_;
  std::size_t cap_;
  Skip skip_;
  ElementNode element_;
  std::vector<Record> items_;
  bool array_ = false;
  bool pending_ = false;
  std::size_t count_ = 0;
  std::optional<Error> problem_;
};

// ---- the payload, the job and the answer ----

// A value that should be an object: notes which kind it turned out to be.
class ObjectValue : public Node {
 public:
  bool isNull() const { return state_ == State::Null; }
  bool isObject() const { return state_ == State::Object; }
  std::string_view kind() const { return kind_; }

  void scalar(Scalar& v) override {
    if (v.kind != Scalar::Kind::Null) {
      state_ = State::Other;
      kind_ = v.kindName();
    }
  }
  void begin(bool object) override {
    state_ = object ? State::Object : State::Other;
    kind_ = containerName(object);
  }

 protected:
  void resetKind() {
    state_ = State::Null;
    kind_ = "null";
  }

 private:
  enum class State { Null, Object, Other };
  State state_ = State::Null;
  std::string_view kind_ = "null";
};

// The payload object: its members by exact name, a repeated one keeping its last value.
class PayloadNode final : public ObjectValue {
 public:
  void reset() {
    request_ = JobRequest{};
    resetKind();
    field_ = Field::None;
    pending_ = false;
  }
  JobRequest take() { return std::move(request_); }

  void key(std::string& name, std::optional<char>) override {
    harvest();
    field_ = fieldOf(name);
  }
  Node& child() override {
    if (!isObject()) return skip_;
    pending_ = true;
    switch (field_) {
      case Field::AppInstanceId:
      case Field::ComposeYaml:
      case Field::PublicUrl:
      case Field::Domain:
      case Field::Target: text_.reset(); return text_;
      case Field::ServiceCount: integer_.reset(); return integer_;
      case Field::ReservedPorts: ports_.reset(); return ports_;
      case Field::Probes: probes_.reset(); return probes_;
      case Field::Routes: routes_.reset(); return routes_;
      case Field::None: break;
    }
    pending_ = false;
    return skip_;
  }
  void end() override { harvest(); }

 private:
  enum class Field { None, AppInstanceId, ComposeYaml, PublicUrl, ServiceCount, ReservedPorts, Probes, Routes, Domain, Target };

  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"appInstanceId", Field::AppInstanceId}, {"composeYaml", Field::ComposeYaml}, {"publicUrl", Field::PublicUrl},
      {"serviceCount", Field::ServiceCount},   {"reservedPorts", Field::ReservedPorts}, {"probes", Field::Probes},
      {"routes", Field::Routes},               {"domain", Field::Domain},           {"target", Field::Target},
  };
  static Field fieldOf(std::string_view name) {
    for (const auto& [n, f] : kFields) {
      if (n == name) return f;
    }
    return Field::None;
  }
  static std::string_view nameOf(Field field) {
    for (const auto& [n, f] : kFields) {
      if (f == field) return n;
    }
    return "";
  }

  void harvest() {
    if (!pending_) return;
    pending_ = false;
    std::optional<Error> problem;
    switch (field_) {
      case Field::AppInstanceId:
      case Field::ComposeYaml:
      case Field::PublicUrl:
      case Field::Domain:
      case Field::Target:
        textOf(field_) = text_.take();
        if (text_.overCap()) problem = tooMany(kMaxTextEntries);
        break;
      case Field::ServiceCount: request_.serviceCount = integer_.value; break;
      case Field::ReservedPorts: {
        IntList ports = ports_.take();
        request_.reservedPorts = std::move(ports.items);
        if (ports.overCap) problem = tooMany(kMaxReservedPorts);
        break;
      }
      case Field::Probes:
        request_.probes = probes_.take();
        problem = probes_.problem();
        break;
      case Field::Routes:
        request_.routes = routes_.take();
        problem = routes_.problem();
        break;
      case Field::None: return;
    }
    // A repeated member's last value is the one that counts, its cap included.
    const std::string_view name = nameOf(field_);
    if (auto it = request_.overLimit.find(name); it != request_.overLimit.end()) request_.overLimit.erase(it);
    if (problem) request_.overLimit.emplace(std::string(name), std::move(*problem));
  }

  Error tooMany(std::size_t cap) const {
    return Error("payload field \"" + std::string(nameOf(field_)) + "\" has more than " + std::to_string(cap) +
                 " entries");
  }

  std::string& textOf(Field f) {
    switch (f) {
      case Field::AppInstanceId: return request_.appInstanceId;
      case Field::ComposeYaml: return request_.composeYaml;
      case Field::PublicUrl: return request_.publicUrl;
      case Field::Domain: return request_.domain;
      default: return request_.target;
    }
  }

  JobRequest request_;
  Field field_ = Field::None;
  bool pending_ = false;
  Skip skip_;
  Text text_;
  Integer integer_;
  IntListNode ports_{kMaxReservedPorts};
  RecordList<ProbeElement, Probe> probes_{"probes", kMaxProbes};
  RecordList<RouteElement, Route> routes_{"routes", kMaxRoutes};
};

// An object bound to named fields as records are bound: a member matches a field by its name
// without regard to letter case; members are taken in the order their names first appear, each
// name with its last value; a null leaves the field as it was; a value of the wrong kind fails the
// whole object, with the first such member's error.
template <typename V>
struct Slot {
  std::string name;
  int field = 0;
  std::optional<V> value;  // nothing for null
  std::optional<Error> error;
};

template <typename V>
Slot<V>& slotFor(std::vector<Slot<V>>& slots, std::string_view name, int field) {
  for (auto& s : slots) {
    if (s.name == name) return s;
  }
  return slots.emplace_back(Slot<V>{std::string(name), field, std::nullopt, std::nullopt});
}

Error typeError(const Capture& c, std::string_view field, std::string_view type) {
  std::string msg = "json: cannot decode ";
  if (c.container) {
    msg += containerName(*c.container);
  } else {
    msg += c.value.kindName();
    if (c.value.isNumber()) msg += " " + c.value.numberShown();
  }
  return Error(msg + " into field \"" + std::string(field) + "\" of type " + std::string(type));
}

// A job's text members and its payload, as one slot value.
struct JobMember {
  std::string text;
  JobRequest request;
};

class JobNode final : public ObjectValue {
 public:
  void reset() {
    slots_.clear();
    resetKind();
    field_ = -1;
    pending_ = false;
  }
  // The job, or the first member's error.
  Result<Job> take() {
    Job job;
    for (auto& s : slots_) {
      if (s.error) return fail(std::move(*s.error));
    }
    for (auto& s : slots_) {
      if (!s.value) continue;
      switch (s.field) {
        case 0: job.ID = std::move(s.value->text); break;
        case 1: job.Type = std::move(s.value->text); break;
        default: job.request = std::move(s.value->request); break;
      }
    }
    return job;
  }

  void key(std::string& name, std::optional<char>) override {
    harvest();
    field_ = -1;
    for (int i = 0; i < 3; ++i) {
      if (json::foldedEqual(name, kNames[i])) field_ = i;
    }
    if (field_ >= 0) name_ = name;
  }
  Node& child() override {
    if (!isObject() || field_ < 0) return skip_;
    pending_ = true;
    if (field_ == 2) {
      payload_.reset();
      return payload_;
    }
    capture_.reset();
    return capture_;
  }
  void end() override { harvest(); }

 private:
  static constexpr std::string_view kNames[] = {"id", "type", "payload"};

  void harvest() {
    if (!pending_) return;
    pending_ = false;
    Slot<JobMember>& slot = slotFor(slots_, name_, field_);
    slot.value.reset();
    slot.error.reset();
    if (field_ == 2) {
      if (payload_.isObject()) {
        slot.value = JobMember{{}, payload_.take()};
      } else if (!payload_.isNull()) {
        slot.error = Error("json: cannot decode " + std::string(payload_.kind()) +
                           " into field \"payload\" of type map");
      }
      return;
    }
    if (!capture_.container && capture_.value.kind == Scalar::Kind::Null) return;
    if (!capture_.container && capture_.value.kind == Scalar::Kind::String) {
      slot.value = JobMember{std::move(capture_.stored), {}};
    } else {
      slot.error = typeError(capture_, kNames[field_], "string");
    }
  }

  std::vector<Slot<JobMember>> slots_;
  int field_ = -1;
  bool pending_ = false;
  std::string name_;
  Skip skip_;
  Capture capture_;
  PayloadNode payload_;
};

class EnvelopeNode final : public Node {
 public:
  Result<JobEnvelope> take() {
    if (error_) return fail(std::move(*error_));
    JobEnvelope env;
    for (auto& s : slots_) {
      if (s.error) return fail(std::move(*s.error));
    }
    for (auto& s : slots_) {
      if (s.value) env.Job = std::move(*s.value);
    }
    return env;
  }

  void scalar(Scalar& v) override {
    if (v.kind != Scalar::Kind::Null) kindError(v.kindName());
  }
  void begin(bool object) override {
    object_ = object;
    if (!object) kindError("array");
  }
  void key(std::string& name, std::optional<char>) override {
    harvest();
    match_ = json::foldedEqual(name, "job");
    if (match_) name_ = name;
  }
  Node& child() override {
    if (!object_ || !match_) return skip_;
    pending_ = true;
    job_.reset();
    return job_;
  }
  void end() override { harvest(); }

 private:
  void kindError(std::string_view kind) {
    error_ = Error("json: cannot decode " + std::string(kind) + " into JobEnvelope");
  }
  void harvest() {
    if (!pending_) return;
    pending_ = false;
    Slot<Job>& slot = slotFor(slots_, name_, 0);
    slot.value.reset();
    slot.error.reset();
    if (job_.isNull()) return;
    if (!job_.isObject()) {
      slot.error = Error("json: cannot decode " + std::string(job_.kind()) + " into Job");
      return;
    }
    auto job = job_.take();
    if (job) {
      slot.value = std::move(*job);
    } else {
      slot.error = std::move(job.error());
    }
  }

  std::optional<Error> error_;
  std::vector<Slot<Job>> slots_;
  bool object_ = false;
  bool match_ = false;
  bool pending_ = false;
  std::string name_;
  Skip skip_;
  JobNode job_;
};

}  // namespace

const Error* JobRequest::limitError(std::initializer_list<std::string_view> members) const {
  for (std::string_view m : members) {
    if (auto it = overLimit.find(m); it != overLimit.end()) return &it->second;
  }
  return nullptr;
}

namespace {

// Every text the request keeps, with U+FFFD for each stand-in.
void repairStandIns(JobRequest& r, char standIn) {
  for (std::string* text : {&r.appInstanceId, &r.composeYaml, &r.publicUrl, &r.domain, &r.target}) {
    json::repairStandIns(*text, standIn);
  }
  for (Probe& p : r.probes) json::repairStandIns(p.URL, standIn);
  for (Route& route : r.routes) {
    json::repairStandIns(route.Domain, standIn);
    json::repairStandIns(route.Target, standIn);
  }
}

}  // namespace

Result<JobEnvelope> decodeJobEnvelope(std::string_view body) {
  // The answer of an idle control server, every 3 s for months: byte for byte, it needs no parser.
  if (body == R"({"job":null})") return JobEnvelope{};
  EnvelopeNode root;
  Feed feed(root);
  if (auto s = json::parseEvents(body, false, feed); !s) return fail(s.error());
  auto env = root.take();
  if (env && env->Job && feed.standInByte()) {
    // The repaired texts can be three times the raw ones: first hand back what the parse freed.
    malloc_trim(0);
    const char standIn = *feed.standInByte();
    json::repairStandIns(env->Job->ID, standIn);
    json::repairStandIns(env->Job->Type, standIn);
    repairStandIns(env->Job->request, standIn);
  }
  return env;
}

Result<JobRequest> decodeJobRequest(std::string_view payload) {
  PayloadNode root;
  root.reset();
  Feed feed(root);
  if (auto s = json::parseEvents(payload, false, feed); !s) return fail(s.error());
  if (!root.isNull() && !root.isObject()) {
    return fail("json: cannot decode " + std::string(root.kind()) + " into field \"payload\" of type map");
  }
  JobRequest request = root.take();
  if (feed.standInByte()) repairStandIns(request, *feed.standInByte());
  return request;
}

}  // namespace vantorel
