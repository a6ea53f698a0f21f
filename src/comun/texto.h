// Small text helpers shared by the components: hexadecimal digits and the
// percent escapes of URL query values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sellomar::texto {

enum class Caja { Minusculas, Mayusculas };

// Appends the two hexadecimal digits of `byte`.
void AgregarHex(std::string& out, unsigned char byte, Caja caja = Caja::Minusculas);

// The value of one hexadecimal digit (either case), or -1.
int ValorHex(char c);

// `c` in lower case when it is an ASCII capital; any other byte as it is.
char MinusculaASCII(char c);
// `s` with its ASCII capitals in lower case; other bytes unchanged.
std::string MinusculasASCII(std::string_view s);

// Equal when only the case of ASCII letters differs (header and encoding names).
bool IgualesSinCaja(std::string_view a, std::string_view b);

// The pieces of `s` between any of the characters of `separadores`, in order,
// without the empty ones.
std::vector<std::string_view> Partir(std::string_view s, std::string_view separadores);

// Unescapes a URL query component: "%XX" gives that byte and "+" a space.
// nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> DesescaparConsulta(std::string_view s);

}  // namespace sellomar::texto
