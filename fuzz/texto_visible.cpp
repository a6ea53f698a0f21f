// Fuzz target for how outside text is shown: the escaping for the terminal
// and the log, the logger itself, and %q quoting. Whatever goes in, what comes
// out is valid UTF-8 without a control character (line feeds only where they
// are allowed, each followed by a tab in the log) and without bidi controls.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "comun/escape.h"
#include "comun/formato.h"
#include "comun/log.h"
#include "comun/utf8.h"

namespace {

void Exigir(bool condicion) {
  if (!condicion) std::abort();
}

// Valid UTF-8, no C0 control but the line feed (when `saltos`), no DEL, no C1
// control, no bidi control and no line or paragraph separator.
void ExigirVisible(std::string_view s, bool saltos) {
  using namespace sellomar;
  for (size_t i = 0; i < s.size();) {
    const utf8::Runa r = utf8::Decodificar(s, i);
    Exigir(r.valida);
    const char32_t c = r.valor;
    Exigir(c >= 0x20 || (saltos && c == '\n'));
    Exigir(!(c >= 0x7F && c <= 0x9F));
    Exigir(!(c >= 0x202A && c <= 0x202E) && !(c >= 0x2066 && c <= 0x2069));
    Exigir(c != 0x2028 && c != 0x2029 && c != 0x200E && c != 0x200F && c != 0x061C);
    i += r.largo;
  }
}

size_t Saltos(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// The logger writes to a temporary file, read back after each entry.
int gArchivo = -1;

// What the logger wrote since the last call, without the date it starts with.
std::string Escrito() {
  std::string texto;
  const off_t largo = lseek(gArchivo, 0, SEEK_END);
  if (largo > 0) {
    texto.resize(static_cast<size_t>(largo));
    const ssize_t n = pread(gArchivo, texto.data(), texto.size(), 0);
    texto.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  Exigir(ftruncate(gArchivo, 0) == 0);
  Exigir(lseek(gArchivo, 0, SEEK_SET) == 0);
  const size_t prefijo = sellomar::log::Prefijo().size();
  Exigir(texto.size() > prefijo && texto.back() == '\n');
  return texto.substr(prefijo, texto.size() - prefijo - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t tamanio) {
  using namespace sellomar;
  if (gArchivo < 0) {
    std::FILE* f = std::tmpfile();
    Exigir(f != nullptr);
    gArchivo = fileno(f);
    log::UsarDescriptor(gArchivo);
  }

  const std::string_view texto(reinterpret_cast<const char*>(datos), tamanio);

  const std::string enUnaLinea = TextoVisible(texto, false);
  ExigirVisible(enUnaLinea, false);
  const std::string conSaltos = TextoVisible(texto, true);
  ExigirVisible(conSaltos, true);
  Exigir(Saltos(conSaltos) == Saltos(texto));
  // Already visible text stays as it is.
  Exigir(TextoVisible(enUnaLinea, false) == enUnaLinea);

  // The logger: one entry, every line feed inside it followed by a tab.
  log::Escribir(texto);
  const std::string entrada = Escrito();
  std::string sinTabulaciones;
  for (size_t i = 0; i < entrada.size(); ++i) {
    sinTabulaciones += entrada[i];
    if (entrada[i] == '\n') {
      Exigir(i + 1 < entrada.size() && entrada[i + 1] == '\t');
      ++i;
    }
  }
  ExigirVisible(sinTabulaciones, true);

  // %q: quoted, every quote inside escaped, nothing that acts instead of showing.
  const std::string citado = Citar(texto);
  Exigir(citado.size() >= 2 && citado.front() == '"' && citado.back() == '"');
  ExigirVisible(citado, false);
  bool escapado = false;
  for (size_t i = 1; i + 1 < citado.size(); ++i) {
    if (escapado) {
      escapado = false;
    } else if (citado[i] == '\\') {
      escapado = true;
    } else {
      Exigir(citado[i] != '"');
    }
  }
  Exigir(!escapado);
  return 0;
}
