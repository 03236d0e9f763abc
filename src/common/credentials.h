// The credentials kept in the state directory, shared by the start-up and the job exchange.
#pragma once

#include <string>

namespace vantorel {

struct Config {
  std::string ControlURL;
  std::string ServerID;
  std::string AgentToken;

  bool operator==(const Config&) const = default;
};

}  // namespace vantorel
