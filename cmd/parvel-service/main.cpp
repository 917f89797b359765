// ParvelService: the per-user background service (see service.h).
#include <string>
#include <vector>

#include "cmd/parvel-service/service.h"

int main(int argc, char** argv) {
  return parvel::service::RunService(std::vector<std::string>(argv + 1, argv + argc));
}
