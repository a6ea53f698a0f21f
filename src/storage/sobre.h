// The envelope and the manifest that the retriever answers: the records, how
// they are read from XML and how they are judged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comun/error.h"

namespace sellomar::storage {

struct EnvelopeEntry {
  std::string K;
  std::string V;
};

struct Envelope {
  std::string Version;
  std::vector<EnvelopeEntry> Entries;

  // The unescaped value of the first entry with key `clave`, and whether found.
  std::pair<std::string, bool> Get(std::string_view clave) const;
  Resultado<> ValidarV2() const;
};

struct ManifestItem {
  std::string FileID;
  std::string SessionID;
};

struct Manifest {
  std::string Version;
  long long Count = 0;
  std::vector<ManifestItem> Items;

  Resultado<> ValidarV2() const;
};

extern const Error ErrServidorNoSoporta;

}  // namespace sellomar::storage
