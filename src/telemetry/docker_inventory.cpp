// The container inventory: the Docker Engine's container list, read over its Unix socket.
//
// The list is read straight into the inventory from the parse's events: a document of the whole
// reply would cost many times the reply (a 16 MiB list of empty objects took 3.3 GiB), and of each
// container only six members are kept. The parse itself, with its repairs of the text, its nesting
// limit and its errors, is json_reader's, so a list reads exactly as it would through a document.
#include "telemetry/docker_inventory.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <span>
#include <utility>

#include "common/context.h"
#include "common/json_reader.h"
#include "common/text.h"

namespace vantorel {

namespace {

using namespace std::chrono_literals;

// The host part is a placeholder: over the Unix socket nothing is resolved or dialled by name.
// No API version in the path, so the Engine answers in its current one; all=1 adds stopped
// containers.
constexpr const char* kListURL = "http://localhost/containers/json?all=1";

// Only after a large reply: each trim walks the heap, and after a small list it gives back a few KiB.
constexpr size_t kGiveBackAbove = 1u << 20;

// Texts at least this long are taken over from the parser instead of copied (see keep).
constexpr size_t kTakeFrom = 64u << 10;

// What the caps cost at most, beside the list's own texts (each in its record up to 15 bytes,
// longer ones on the heap, which the list's bytes pay for): 65536 containers of 184 bytes are
// 11.5 MiB, and 2^20 names and ports of 32 bytes are 32 MiB, up to twice that in lists still
// growing. With what the parse needs besides (bench/poll_memory), a 16 MiB list of valid UTF-8
// grows the process by under 5 times its size, whatever its shape. Invalid UTF-8 costs more in the
// parse alone, which reads each invalid byte as three: up to 12 times for one text as long as the
// list.
//
// The names and ports are capped across the list and not per container: one empty name costs 32
// bytes for its 3 in the list (`"",`), so only a bound on the whole list's count bounds the memory,
// and a per-container cap of 1000 would still let 5592 containers of 1000 empty names in 16 MiB
// cost 179 MB. Nor can a single container be given a low cap of its own: it lists every port it
// publishes once per address family, and a published range of thousands of ports is real.
//
// Beyond the container cap, containers are still counted (total, running): the counts are the
// host's, as the Engine gave them, cost nothing to keep, and a total above the list's length tells
// the reader that the list was cut. Everything beyond a cap is still checked for type as before,
// so a list that would have been refused whole is refused whatever its length.

// ---- member names ----

// The spelling of a member name that binds the field named `field`, as a number, or nullopt when
// it does not bind it. The rule is json_reader's for binding members (json::decodeObject): equal
// without regard to ASCII letter case, with KELVIN SIGN read as k and LATIN SMALL LETTER LONG S as
// s; an exact name would win over a folded one, but no two of the fields here fold alike. Names
// that bind the same field are one member only when spelt alike, and each of the field's letters
// has three spellings (as in the field's name, in the other case, or as the sign that folds to it),
// so the spellings of up to 20 letters number below 3^20.
std::optional<uint32_t> spelling(std::string_view name, std::string_view field) {
  constexpr std::string_view kKelvin = "\xE2\x84\xAA", kLongS = "\xC5\xBF";
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  uint32_t code = 0, digit = 1;
  size_t i = 0;
  for (const char want : field) {
    if (i >= name.size()) return std::nullopt;
    const std::string_view rest = name.substr(i);
    uint32_t how = 0;
    if (name[i] == want) {
      ++i;
    } else if (lower(name[i]) == lower(want)) {
      how = 1;
      ++i;
    } else if ((lower(want) == 'k' && rest.starts_with(kKelvin)) || (lower(want) == 's' && rest.starts_with(kLongS))) {
      how = 2;
      i += lower(want) == 'k' ? kKelvin.size() : kLongS.size();
    } else {
      return std::nullopt;
    }
    code += how * digit;
    digit *= 3;
  }
  if (i != name.size()) return std::nullopt;
  return code;
}

// ---- binding members to fields ----

// How a member's value came out: null leaves its field untouched; a value of the wrong type, even
// deep in one entry of many, fails the whole list, since a partly read answer cannot be trusted.
enum class Got : uint8_t { Null, Value, WrongType };

template <typename T>
struct Member {
  uint32_t spelling = 0;
  Got got = Got::Null;
  T value{};
};

// The members of one object that bind one field, by the rules of a document bound by
// json::decodeObject: a repeated name keeps its first place and its last value; names spelt
// differently are distinct members binding the same field, applied in their order, so that of
// those with a value the one placed last wins. Real answers give one member per field.
template <typename T>
class Binding {
 public:
  // The member a value under this spelling goes to, emptied if the object had one already. It
  // stays where it is until the next call: its value is read before the object's next key.
  Member<T>& member(uint32_t spelling) {
    for (auto& m : members_) {
      if (m.spelling == spelling) {
        m.got = Got::Null;
        m.value = T{};
        return m;
      }
    }
    return members_.emplace_back(Member<T>{.spelling = spelling});
  }

  // Moves the field's value to out (untouched when no member has one); false when a member is of
  // the wrong type.
  bool resolve(T& out) {
    Member<T>* last = nullptr;
    for (auto& m : members_) {
      if (m.got == Got::WrongType) return false;
      if (m.got == Got::Value) last = &m;
    }
    if (last != nullptr) out = std::move(last->value);
    return true;
  }

  void clear() { members_.clear(); }

 private:
  std::vector<Member<T>> members_;
};

// A member whose value is checked but not kept.
struct Unkept {};

// ---- records ----

std::string portText(uint16_t publicPort, uint16_t privatePort, const std::string& type) {
  if (publicPort > 0) return std::to_string(publicPort) + ":" + std::to_string(privatePort) + "/" + type;
  return std::to_string(privatePort) + "/" + type;
}

// A text of the parse, to keep. Copied, so that it is sized exactly and the parser goes on with
// its buffer; a long one is taken over instead, or the parser's buffer would hold a second copy of
// it until the parse ends.
std::string keep(std::string& text) { return text.size() >= kTakeFrom ? std::move(text) : std::string(text); }

// Whether a's names joined come before b's in byte order, without joining them.
bool namesBefore(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t ai = 0, ao = 0, bi = 0, bo = 0;
  while (true) {
    while (ai < a.size() && ao == a[ai].size()) ++ai, ao = 0;
    while (bi < b.size() && bo == b[bi].size()) ++bi, bo = 0;
    if (bi == b.size()) return false;
    if (ai == a.size()) return true;
    const size_t n = std::min(a[ai].size() - ao, b[bi].size() - bo);
    if (const int c = std::memcmp(a[ai].data() + ao, b[bi].data() + bo, n); c != 0) return c < 0;
    ao += n;
    bo += n;
  }
}

// ---- the list, read as it is parsed ----

// The kind of a value. A number is a port when it fits 16 bits unsigned, as the Engine declares
// ports; every other number, and a bool, is the wrong type wherever it is read.
enum class Kind : uint8_t { Null, Text, Port, Other, Object, Array };

// The list's summaries, read from the parse's events. The parse cannot be stopped from here: once a
// value is of the wrong type the reader ignores the rest, which the parse still reads through for a
// syntax error, and gives an empty inventory.
class ListReader final : public json::Events {
 public:
  explicit ListReader(const ContainerListCaps& caps) : caps_(caps) {}

  void null() override { scalar(Kind::Null); }
  void boolean(bool) override { scalar(Kind::Other); }
  // Of the integers the parser gives as signed only -0 is not negative, and a document reads it as 0.
  void integer(int64_t v) override { number(v >= 0 && v <= UINT16_MAX, v); }
  void unsignedInteger(uint64_t v) override { number(v <= UINT16_MAX, v); }
  void floating(double) override { scalar(Kind::Other); }
  void string(std::string& v) override { scalar(Kind::Text, &v); }
  void beginObject() override { open(Kind::Object); }
  void beginArray() override { open(Kind::Array); }
  void endObject() override { close(); }
  void endArray() override { close(); }
  void key(std::string& name) override;

  // The kept containers sorted by their joined names, with the counts of them all; empty when a
  // value had the wrong type.
  DockerInventory inventory();

 private:
  // Where the parse stands. The list nests no deeper than a port; anything else is skipped.
  enum class Where : uint8_t { Top, List, Container, Names, Ports, Port, Done };
  // The field the value after a key binds.
  enum class Field : uint8_t { None, Id, Image, State, Status, Names, Ports, IP, Type, PrivatePort, PublicPort };

  template <typename T>
  void number(bool isPort, T v) {
    scalar(isPort ? Kind::Port : Kind::Other, nullptr, isPort ? static_cast<uint16_t>(v) : 0);
  }
  void scalar(Kind kind, std::string* text = nullptr, uint16_t port = 0) {
    if (!failed_ && skip_ == 0) value(kind, text, port);
  }
  void open(Kind kind) {
    if (failed_) return;
    if (skip_ > 0) {
      ++skip_;
    } else {
      value(kind, nullptr, 0);
    }
  }
  void close();
  void value(Kind kind, std::string* text, uint16_t port);

  void element(Kind kind);
  void containerMember(Kind kind, std::string* text);
  void nameElement(Kind kind, std::string* text);
  void portElement(Kind kind);
  void portMember(Kind kind, std::string* text, uint16_t port);
  void finishContainer();
  void finishPort();

  void startContainer();
  template <typename T>
  void wrongType(Member<T>& m, Kind kind) {
    m.got = Got::WrongType;
    m.value = T{};
    skip(kind);
  }
  // An object or list not read is skipped to its end.
  void skip(Kind kind) {
    if (kind == Kind::Object || kind == Kind::Array) skip_ = 1;
  }
  // Whether a member that takes a text has one; null leaves it without, anything else is the wrong type.
  template <typename T>
  bool textValue(Member<T>& m, Kind kind) {
    if (kind == Kind::Text) {
      m.got = Got::Value;
      return true;
    }
    if (kind != Kind::Null) wrongType(m, kind);
    return false;
  }
  // Whether a name or port is kept: its container is, and the list has kept fewer than its cap.
  bool keepsText() const { return containers_ < caps_.containers && texts_ < caps_.texts; }
  void keepText(Member<std::vector<std::string>>& list, std::string text) {
    list.value.push_back(std::move(text));
    ++texts_;
  }

  const ContainerListCaps caps_;
  Where where_ = Where::Top;
  size_t skip_ = 0;  // depth within a value skipped unread
  bool failed_ = false;

  Binding<std::string> id_, image_, state_, status_;
  Binding<std::vector<std::string>> names_, ports_;
  Binding<Unkept> ips_;
  Binding<std::string> type_;
  Binding<uint16_t> privatePort_, publicPort_;

  // Where the value after the last key goes: a container's text or list, a port's text or number.
  Field field_ = Field::None;
  Member<std::string>* text_ = nullptr;
  Member<Unkept>* ip_ = nullptr;
  Member<std::vector<std::string>>* list_ = nullptr;  // the Names or Ports being read
  Member<uint16_t>* number_ = nullptr;

  std::vector<ContainerSummary> summaries_;
  size_t containers_ = 0;  // all the list's containers so far, kept or not
  size_t running_ = 0;
  size_t texts_ = 0;  // names and ports kept
};

void ListReader::key(std::string& name) {
  if (failed_ || skip_ > 0) return;
  struct Known {
    std::string_view key;
    Field field;
  };
  static constexpr std::array kContainer{
      Known{"Id", Field::Id},         Known{"Names", Field::Names},   Known{"Image", Field::Image},
      Known{"State", Field::State},   Known{"Status", Field::Status}, Known{"Ports", Field::Ports},
  };
  static constexpr std::array kPort{
      Known{"IP", Field::IP},
      Known{"PrivatePort", Field::PrivatePort},
      Known{"PublicPort", Field::PublicPort},
      Known{"Type", Field::Type},
  };
  // Keys come only in the objects read: containers and ports.
  const std::span<const Known> known =
      where_ == Where::Container ? std::span<const Known>(kContainer) : std::span<const Known>(kPort);
  field_ = Field::None;
  for (const Known& k : known) {
    const auto sp = spelling(name, k.key);
    if (!sp) continue;
    field_ = k.field;
    switch (k.field) {
      case Field::Id: text_ = &id_.member(*sp); break;
      case Field::Image: text_ = &image_.member(*sp); break;
      case Field::State: text_ = &state_.member(*sp); break;
      case Field::Status: text_ = &status_.member(*sp); break;
      case Field::Names: list_ = &names_.member(*sp); break;
      case Field::Ports: list_ = &ports_.member(*sp); break;
      case Field::IP: ip_ = &ips_.member(*sp); break;
      case Field::Type: text_ = &type_.member(*sp); break;
      case Field::PrivatePort: number_ = &privatePort_.member(*sp); break;
      case Field::PublicPort: number_ = &publicPort_.member(*sp); break;
      case Field::None: break;
    }
    return;
  }
}

void ListReader::close() {
  if (failed_) return;
  if (skip_ > 0) {
    --skip_;
    return;
  }
  switch (where_) {
    case Where::List: where_ = Where::Done; break;
    case Where::Container: finishContainer(); break;
    case Where::Names:
    case Where::Ports: where_ = Where::Container; break;
    case Where::Port: finishPort(); break;
    case Where::Top:
    case Where::Done: break;
  }
}

// Routes a value by where it stands.
void ListReader::value(Kind kind, std::string* text, uint16_t port) {
  switch (where_) {
    case Where::Top:
      // The answer itself: a list, or null for none; an error object or anything else is no list.
      if (kind == Kind::Array) {
        where_ = Where::List;
      } else if (kind == Kind::Null) {
        where_ = Where::Done;
      } else {
        failed_ = true;
      }
      break;
    case Where::List: element(kind); break;
    case Where::Container: containerMember(kind, text); break;
    case Where::Names: nameElement(kind, text); break;
    case Where::Ports: portElement(kind); break;
    case Where::Port: portMember(kind, text, port); break;
    case Where::Done: break;
  }
}

// One entry of the list: a container, or null for a container with nothing set.
void ListReader::element(Kind kind) {
  if (kind != Kind::Object && kind != Kind::Null) {
    failed_ = true;
    return;
  }
  startContainer();
  if (kind == Kind::Null) {
    finishContainer();
  } else {
    where_ = Where::Container;
  }
}

void ListReader::startContainer() {
  for (auto* b : {&id_, &image_, &state_, &status_}) b->clear();
  names_.clear();
  ports_.clear();
  field_ = Field::None;
}

void ListReader::containerMember(Kind kind, std::string* text) {
  switch (field_) {
    // Of an id the inventory keeps the first 12 bytes, and so need its values before the end.
    case Field::Id:
      if (textValue(*text_, kind)) text_->value = shortID(*text);
      break;
    case Field::Image:
    case Field::State:
    case Field::Status:
      if (textValue(*text_, kind)) text_->value = keep(*text);
      break;
    case Field::Names:
    case Field::Ports:
      if (kind == Kind::Array) {
        list_->got = Got::Value;
        where_ = field_ == Field::Names ? Where::Names : Where::Ports;
      } else if (kind != Kind::Null) {
        wrongType(*list_, kind);
      }
      break;
    default: skip(kind); break;
  }
}

// A name, one leading "/" removed; a null one stays an empty text, as a null member leaves its
// field at zero.
void ListReader::nameElement(Kind kind, std::string* text) {
  if (list_->got == Got::WrongType) {
    skip(kind);
  } else if (kind == Kind::Text) {
    if (!keepsText()) return;
    std::string n = keep(*text);
    if (n.starts_with('/')) n.erase(0, 1);
    keepText(*list_, std::move(n));
  } else if (kind == Kind::Null) {
    if (keepsText()) keepText(*list_, {});
  } else {
    wrongType(*list_, kind);
  }
}

// A port: an object, or null for a port with nothing set.
void ListReader::portElement(Kind kind) {
  if (list_->got == Got::WrongType) {
    skip(kind);
  } else if (kind == Kind::Null) {
    if (keepsText()) keepText(*list_, portText(0, 0, ""));
  } else if (kind == Kind::Object) {
    ips_.clear();
    type_.clear();
    privatePort_.clear();
    publicPort_.clear();
    field_ = Field::None;
    where_ = Where::Port;
  } else {
    wrongType(*list_, kind);
  }
}

void ListReader::portMember(Kind kind, std::string* text, uint16_t port) {
  switch (field_) {
    case Field::IP: textValue(*ip_, kind); break;  // read for its type only
    case Field::Type:
      if (textValue(*text_, kind)) text_->value = keep(*text);
      break;
    case Field::PrivatePort:
    case Field::PublicPort:
      if (kind == Kind::Port) {
        number_->got = Got::Value;
        number_->value = port;
      } else if (kind != Kind::Null) {
        wrongType(*number_, kind);
      }
      break;
    default: skip(kind); break;
  }
}

void ListReader::finishPort() {
  where_ = Where::Ports;
  Unkept ip;
  std::string type;
  uint16_t privatePort = 0, publicPort = 0;
  if (!ips_.resolve(ip) || !type_.resolve(type) || !privatePort_.resolve(privatePort) ||
      !publicPort_.resolve(publicPort)) {
    wrongType(*list_, Kind::Null);
    return;
  }
  if (keepsText()) keepText(*list_, portText(publicPort, privatePort, type));
}

void ListReader::finishContainer() {
  where_ = Where::List;
  ContainerSummary s;
  std::vector<std::string> ports;
  if (!id_.resolve(s.ID) || !names_.resolve(s.Names) || !image_.resolve(s.Image) || !state_.resolve(s.State) ||
      !status_.resolve(s.Status) || !ports_.resolve(ports)) {
    failed_ = true;
    return;
  }
  const bool kept = containers_ < caps_.containers;
  ++containers_;
  if (s.State == "running") ++running_;
  if (!kept) return;
  if (!ports.empty()) s.Ports = std::move(ports);
  summaries_.push_back(std::move(s));
}

DockerInventory ListReader::inventory() {
  if (failed_) return {};
  // Byte order of the joined names; equal keys (typically unnamed containers) may come in any order,
  // though the same sort over the list in the Engine's order leaves them where it always did.
  std::sort(summaries_.begin(), summaries_.end(),
            [](const ContainerSummary& a, const ContainerSummary& b) { return namesBefore(a.Names, b.Names); });
  DockerInventory inv;
  inv.total = static_cast<int64_t>(containers_);
  inv.running = static_cast<int64_t>(running_);
  if (!summaries_.empty()) inv.containers = std::move(summaries_);
  return inv;
}

// The container list as the Engine answers it: only the first value counts, and a body that broke
// off before that value ended does not parse.
DockerInventory inventoryOf(std::string_view body, const ContainerListCaps& caps) {
  ListReader reader(caps);
  if (!json::parseEvents(body, false, reader)) return {};
  return reader.inventory();
}

void giveBackMemory(size_t replySize) {
  if (replySize > kGiveBackAbove) ::malloc_trim(0);
}

// The inventory, with the size of the reply it came from; the reply and the connection are gone
// once it returns.
DockerInventory listContainers(const std::string& socketPath, size_t& replySize) {
  // A host without Docker has no socket; don't even try to connect.
  struct stat st {};
  if (::stat(socketPath.c_str(), &st) != 0) return {};

  // One client per inventory: its connection ends with it, so nothing piles up between heartbeats.
  auto client = dockerClient(socketPath);
  auto resp = client->send(Context::background(), HttpRequest{.method = "GET", .url = kListURL},
                           readAll(kMaxContainerListBody));
  if (!resp) return {};

  // The status is not looked at: an Engine error comes as an object, which fails to decode, while
  // a container list is used whatever status came with it.
  replySize = resp->body.size();
  return inventoryOf(resp->body, {});
}

}  // namespace

std::unique_ptr<HttpClient> dockerClient(const std::string& socketPath) {
  return std::make_unique<HttpClient>(HttpClientOptions{
      .totalTimeout = 4s,
      .connectTimeout = 2s,
      .unixSocket = socketPath,
  });
}

DockerInventory dockerInventory(const std::string& socketPath) {
  // Best effort to the end: not even running out of memory on a huge list may leave here.
  size_t replySize = 0;
  DockerInventory inv;
  try {
    inv = listContainers(socketPath, replySize);
  } catch (const std::exception&) {
    inv = {};
  }
  giveBackMemory(replySize);
  return inv;
}

Result<DockerInventory> checkedContainerList(const Context& ctx, const std::string& socketPath) {
  auto client = dockerClient(socketPath);
  auto resp = client->send(ctx, HttpRequest{.method = "GET", .url = kListURL}, [](long status) {
    return status == 200 ? kMaxContainerListBody : size_t{200};
  });
  if (!resp) return fail(resp.error());
  if (resp->status != 200) {
    return fail("HTTP " + std::to_string(resp->status) + " " + std::string(trimSpace(resp->body)));
  }
  const std::string_view body = trimSpace(resp->body);
  DockerInventory inv = parseContainerList(body);
  // A body of the wrong shape gives an empty inventory too; only "[]" really is one.
  const bool emptyList = body.starts_with('[') && trimSpace(body.substr(1)).starts_with(']');
  if (inv.total == 0 && !emptyList) return fail("the Engine's answer is not a container list");
  return inv;
}

DockerInventory parseContainerList(std::string_view body, const ContainerListCaps& caps) {
  // Best effort, as for the list read from the Engine.
  DockerInventory inv;
  try {
    inv = inventoryOf(body, caps);
  } catch (const std::exception&) {
    inv = {};
  }
  giveBackMemory(body.size());
  return inv;
}

std::vector<std::string> trimNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(n.starts_with('/') ? n.substr(1) : n);
  return out;
}

}  // namespace vantorel
