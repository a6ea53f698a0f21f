// A text that holds a secret (the PIN). Its bytes are wiped when it is
// destroyed or overwritten; it cannot be copied, only moved.
#pragma once

#ifdef __APPLE__
#define __STDC_WANT_LIB_EXT1__ 1
#endif
#include <string.h>

#include <string>
#include <string_view>
#include <utility>

namespace sellomar {

class Secreto {
 public:
  Secreto() = default;
  explicit Secreto(std::string_view s) : s_(s) {}
  Secreto(const Secreto&) = delete;
  Secreto& operator=(const Secreto&) = delete;
  // Moving copies and wipes the source: a moved-from string may keep the old
  // bytes in its inline buffer.
  Secreto(Secreto&& o) noexcept : s_(o.s_) { o.Borrar(); }
  Secreto& operator=(Secreto&& o) noexcept {
    if (this != &o) {
      Borrar();
      s_ = o.s_;
      o.Borrar();
    }
    return *this;
  }
  ~Secreto() { Borrar(); }

  std::string_view ver() const { return s_; }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }

  // Wipes the whole buffer, not only the current length.
  void Borrar() {
#ifdef __APPLE__
    memset_s(s_.data(), s_.capacity(), 0, s_.capacity());
#else
    explicit_bzero(s_.data(), s_.capacity());
#endif
    s_.clear();
  }

 private:
  std::string s_;
};

}  // namespace sellomar
