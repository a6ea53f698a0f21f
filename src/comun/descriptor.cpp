#include "comun/descriptor.h"

#include <unistd.h>

namespace sellomar {

void Descriptor::Cerrar() {
  if (fd_ >= 0) (void)::close(std::exchange(fd_, -1));
}

}  // namespace sellomar
