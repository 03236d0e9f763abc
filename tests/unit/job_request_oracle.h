// The job reply as the agent read it before it read replies as they stream: the whole reply parsed
// into a document, the payload turned into dynamic values (every number a double), and each member
// read from them by the readers of that time. Kept as the reference that the streaming reader must
// match on every input within the list caps; nothing in the agent uses it.
#pragma once

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "jobs/payload.h"

namespace vantorel::oracle {

using Payload = json::Dynamic;


inline constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// A number in its default text form: the shortest digits that read back as the same double, plain
// while the decimal exponent lies in [-4, 6), else d.ddde±XX.
inline std::string numberText(double v) {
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
inline int64_t truncateDouble(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exactly representable
  if (v >= kTwo63) return kInt64Max;
  if (v < -kTwo63) return kInt64Min;
  return static_cast<int64_t>(v);
}

// Strict base-10 parse: optional sign, then one or more digits and nothing else. A well-formed
// number beyond the int64 range gives the nearest limit; anything malformed gives 0.
inline int64_t parseInt(std::string_view s) {
  // from_chars takes a minus sign but not a plus, and nothing may follow the digits.
  if (s.size() > 1 && s.front() == '+' && s[1] >= '0' && s[1] <= '9') s.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return 0;
  if (ec == std::errc::result_out_of_range) return s.front() == '-' ? kInt64Min : kInt64Max;
  return ec == std::errc() ? v : 0;
}

// Any double that is NaN or infinite has no JSON form, which makes the whole value unencodable.
inline bool encodable(const json::Dynamic& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v) {
      if (!encodable(e)) return false;
    }
  }
  return true;
}

// The value as the wire writer encodes it and a decoder reads it back: whole doubles become JSON
// integers, others stay fractional or exponent numbers. This is what fixes which numbers count as
// integers below.
inline std::optional<json::Value> reencode(const json::Dynamic& v) {
  if (!encodable(v)) return std::nullopt;
  json::Writer w;
  w.value(v);
  auto parsed = json::parseOnly(w.str());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// An element of an integer list: a JSON integer that fits int64, else 0.
inline int64_t decodeInt(const json::Value& e) {
  int64_t out = 0;
  if (!e.is_null()) (void)json::int64Field("", out).assign(e);
  return out;
}

inline std::vector<int64_t> decodeInts(const json::Value& list) {
  std::vector<int64_t> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(decodeInt(e));
  return out;
}

// Every element of an array, each decoded on its own so a bad one leaves only itself at zero; a
// document that is not an array gives an empty list.
template <typename T, typename DecodeElement>
inline std::vector<T> decodeList(const json::Dynamic& v, DecodeElement decodeElement) {
  const auto doc = reencode(v);
  if (!doc || !doc->is_array()) return {};
  std::vector<T> out;
  out.reserve(doc->size());
  for (const auto& e : *doc) {
    T item{};
    decodeElement(e, item);
    out.push_back(std::move(item));
  }
  return out;
}


inline std::string defaultText(const json::Dynamic& v) {
  switch (v.type()) {
    case json::Dynamic::value_t::string: return v.get<std::string>();
    case json::Dynamic::value_t::number_float: return numberText(v.get<double>());
    case json::Dynamic::value_t::number_integer:
      return numberText(static_cast<double>(v.get<int64_t>()));
    case json::Dynamic::value_t::number_unsigned:
      return numberText(static_cast<double>(v.get<uint64_t>()));
    case json::Dynamic::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::Dynamic::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(' ');
        first = false;
        out += defaultText(e);
      }
      out.push_back(']');
      return out;
    }
    case json::Dynamic::value_t::object: {
      // The map already iterates in byte order of its keys.
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(' ');
        first = false;
        out += it.key();
        out.push_back(':');
        out += defaultText(it.value());
      }
      out.push_back(']');
      return out;
    }
    default: return "<nil>";  // null, and kinds a payload never holds
  }
}

inline const json::Dynamic& lookup(const Payload& payload, std::string_view key) {
  static const json::Dynamic kNull;
  if (!payload.is_object()) return kNull;
  const auto it = payload.find(key);
  return it == payload.end() ? kNull : *it;
}

inline std::string stringValue(const Payload& payload, std::string_view key) {
  // A present null reads "<nil>", so presence is tested here rather than through lookup.
  if (!payload.is_object()) return "";
  const auto it = payload.find(key);
  if (it == payload.end()) return "";
  return defaultText(*it);
}

inline int64_t intValue(const Payload& payload, std::string_view key) {
  const json::Dynamic& v = lookup(payload, key);
  switch (v.type()) {
    case json::Dynamic::value_t::number_float: return truncateDouble(v.get<double>());
    case json::Dynamic::value_t::number_integer: return v.get<int64_t>();
    case json::Dynamic::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      return u > static_cast<uint64_t>(kInt64Max) ? kInt64Max : static_cast<int64_t>(u);
    }
    default: return parseInt(defaultText(v));  // a missing key is null, whose "<nil>" gives 0
  }
}

inline std::vector<int64_t> intSlice(const json::Dynamic& v) {
  return decodeList<int64_t>(v, [](const json::Value& e, int64_t& out) { out = decodeInt(e); });
}

inline std::vector<Route> decodeRoutes(const json::Dynamic& v) {
  return decodeList<Route>(v, [](const json::Value& e, Route& r) {
    const json::Field fields[] = {
        json::textField("domain", r.Domain),
        json::textField("target", r.Target),
    };
    // A member of the wrong kind leaves only its own field empty; the error itself is not needed.
    (void)json::decodeObject(e, "Route", fields);
  });
}

inline std::vector<Probe> decodeProbes(const json::Dynamic& v) {
  return decodeList<Probe>(v, [](const json::Value& e, Probe& p) {
    const json::Field fields[] = {
        json::textField("url", p.URL),
        {"expectedStatus",
         [&p](const json::Value& list) -> Status {
           if (!list.is_array()) return fail("json: cannot decode " + std::string(json::kindName(list)) +
                                             " into field \"expectedStatus\" of type []int64");
           p.ExpectedStatus = decodeInts(list);
           return {};
         }},
        json::int64Field("retries", p.Retries),
        json::int64Field("timeoutSec", p.TimeoutSec),
        json::int64Field("intervalSec", p.IntervalSec),
        json::int64Field("startSec", p.StartSec),
    };
    (void)json::decodeObject(e, "Probe", fields);
  });
}



struct Job {
  std::string ID;
  std::string Type;
  Payload payload = Payload::object();
};

inline Status decodeJob(const json::Value& v, Job& job) {
  const json::Field fields[] = {
      json::textField("id", job.ID),
      json::textField("type", job.Type),
      {"payload",
       [&job](const json::Value& p) -> Status {
         if (!p.is_object()) {
           return fail("json: cannot decode " + std::string(json::kindName(p)) + " into field \"payload\" of type map");
         }
         job.payload = json::toDynamic(p);
         return {};
       }},
  };
  return json::decodeObject(v, "Job", fields);
}

// The poll answer: nullopt inside for an answer without a job.
inline Result<std::optional<Job>> decodeJobEnvelope(std::string_view body) {
  auto doc = json::parseFirst(body);
  if (!doc) return fail(doc.error());
  std::optional<Job> out;
  const json::Field fields[] = {
      {"job",
       [&out](const json::Value& v) -> Status {
         Job job;
         if (auto s = decodeJob(v, job); !s) return s;
         out = std::move(job);
         return {};
       }},
  };
  if (auto s = json::decodeObject(*doc, "JobEnvelope", fields); !s) return fail(s.error());
  return out;
}

// The request the handlers read from a payload, without the caps.
inline JobRequest request(const Payload& p) {
  JobRequest r;
  r.appInstanceId = stringValue(p, "appInstanceId");
  r.composeYaml = stringValue(p, "composeYaml");
  r.publicUrl = stringValue(p, "publicUrl");
  r.serviceCount = intValue(p, "serviceCount");
  r.reservedPorts = intSlice(lookup(p, "reservedPorts"));
  r.probes = decodeProbes(lookup(p, "probes"));
  r.routes = decodeRoutes(lookup(p, "routes"));
  r.domain = stringValue(p, "domain");
  r.target = stringValue(p, "target");
  return r;
}

}  // namespace vantorel::oracle
