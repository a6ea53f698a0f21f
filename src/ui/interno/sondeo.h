// The poll handed to the native bridge (KyvSondeo in puente.h), answered from
// the portable side's two questions: is the run being stopped, is what the
// wait is for done. Either may be absent.
#pragma once

#include <functional>

namespace sellomar::ui {

class Sondeo {
 public:
  Sondeo(const std::function<bool()>* listo, const std::function<bool()>* interrumpir)
      : listo_(listo), interrumpir_(interrumpir) {}

  // The KyvSondeo itself; `dato` is a Sondeo. An interruption wins over
  // "ready": a run being stopped does not go on.
  static int Preguntar(void* dato);
  void* Dato() const { return const_cast<Sondeo*>(this); }

 private:
  const std::function<bool()>* listo_;
  const std::function<bool()>* interrumpir_;
};

}  // namespace sellomar::ui
