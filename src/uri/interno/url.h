// A small RFC 3986 splitter for the sign link and the servlet URLs, plus the
// query decoding of the link. Private to this component.
//
// What it keeps: the host exactly as written (no lower-casing, no IDNA, no
// percent-decoding); only the scheme is lower-cased.
//
// What it refuses (the error text follows "URI malformada: " or makes the
// endpoint "no es una URL válida"):
//   - a control character (bytes 0x00-0x1F, 0x7F) or a space anywhere;
//   - a ':' before the first '/', '?' or '#' that does not close a valid
//     scheme (ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )), or an empty scheme;
//   - user information with characters outside unreserved, sub-delims, ':'
//     and percent escapes (so a second '@' is refused);
//   - a host with characters outside unreserved, sub-delims and non-ASCII
//     bytes ('%' included: encoded host names are not accepted);
//   - an IPv6 literal without its closing ']', with anything but hex digits,
//     ':' and '.' inside, or followed by anything but a port;
//   - a port that is not all digits or that exceeds 65535;
//   - a malformed percent escape in the path or the fragment (the query is
//     kept raw: its pieces are judged one by one when it is decoded).
// A text without scheme parses (scheme empty); without "//" it has no host.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "comun/error.h"

namespace sellomar::uri {

struct URL {
  std::string esquema;     // lower case; empty when the text has none
  bool conAutoridad = false;
  std::string usuario;     // user information, without the '@'
  std::string hostPuerto;  // the authority without user information, as written
  std::string host;        // host name: no port, no IPv6 brackets, as written
  std::string puerto;      // digits only; empty when not written
  std::string ruta;
  std::string consulta;    // raw, after the first '?' and before any '#'
  std::string fragmento;   // raw
};

Resultado<URL> PartirURL(std::string_view texto);

// The first value of every key of a query. Empty pieces and pieces with ';'
// are skipped; a piece without '=' is a key with an empty value; a piece with
// a malformed escape in key or value is skipped. A query of more than
// kMaxPiezasConsulta pieces is not decoded at all.
inline constexpr size_t kMaxPiezasConsulta = 10000;
std::unordered_map<std::string, std::string> PrimerosValores(std::string_view consulta);

}  // namespace sellomar::uri
