// The credentials kept in the state directory, shared by the start-up and the job exchange.
#pragma once

#include <string>

namespace vantorel {

struct Credentials {
  std::string ControlURL;
  std::string ServerID;
  std::string AgentToken;

  bool operator==(const Credentials&) const = default;
};

}  // namespace vantorel
