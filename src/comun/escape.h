// Text that came from outside (a link, a server, a token) made safe to write
// to a terminal or the log: nothing in it can move the cursor, clear the
// screen, retitle a window, reorder what is shown or start a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace sellomar {

// `s` with every character that acts instead of showing written as a visible
// escape: C0 controls (line feeds only when `permitirSaltos`) and DEL as \xNN,
// C1 controls, the bidirectional marks, embeddings, overrides and isolates
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the line and
// paragraph separators (U+2028, U+2029) as \uNNNN, and bytes that are not
// valid UTF-8 as \xNN. The result is valid UTF-8; everything else, the
// backslash included, stays as written.
std::string TextoVisible(std::string_view s, bool permitirSaltos);

}  // namespace sellomar
