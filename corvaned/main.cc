// corvaned: watches web sites and SOAP services, keeps each URL's last-check
// record in Redis and reports to the event daemon.
#include <string>
#include <vector>

#include "corvaned/daemon.h"

int main(int argc, char** argv) {
  corvaned::run_daemon(std::vector<std::string>(argv, argv + argc));
}
