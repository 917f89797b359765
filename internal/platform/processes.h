// Identities of running processes, robust against a reused process id: the
// identity is the process's start time in microseconds since the Unix
// epoch, 0 meaning "no verified process". Thread-safe.
#ifndef PARVEL_INTERNAL_PLATFORM_PROCESSES_H_
#define PARVEL_INTERNAL_PLATFORM_PROCESSES_H_

#include <cstdint>
#include <string_view>

namespace parvel::platform {

class Processes {
 public:
  virtual ~Processes() = default;
  // The identity of pid when it runs as the current user from exactly
  // executable; 0 otherwise.
  virtual uint64_t Identity(int64_t pid, std::string_view executable) = 0;
  // Whether pid is still the process of that identity, run by the current
  // user. An identity of 0 is never alive.
  virtual bool Alive(int64_t pid, uint64_t identity) = 0;
};

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_PROCESSES_H_
