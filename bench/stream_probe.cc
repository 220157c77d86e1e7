// stream_probe WORKERS XRIT_FILE KEY_TABLE: what Tovimar does, but with the
// number of decrypting threads given instead of chosen by the field size
// ("auto" chooses as Tovimar does).
// script/bench runs it in fresh processes to find the field size from which
// threads pay. Prints nothing; the exit status is 0 after a written output.
#include <cstdlib>
#include <string>

#include "utils/Tovimar/decryption.h"
#include "utils/common/os/system_facts.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  xrit::DecryptRequest request;
  request.xritPath = argv[2];
  request.keyTablePath = argv[3];
  if (std::string(argv[1]) != "auto") {
    xrit::StreamOptions options;
    options.workers = static_cast<unsigned>(std::atoi(argv[1]));
    options.overlap = xrit::usableCpuCount() > 1;
    request.batch.stream = options;
  }
  return xrit::decryptXritFile(request).status == xrit::TovimarStatus::ok ? 0 : 1;
}
