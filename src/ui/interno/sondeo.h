// The poll handed to the native bridge (KyvSondeo in puente.h), answered from
// the portable side's two questions: is the run being stopped, is what the
// wait is for done. Either may be absent.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "comun/error.h"

namespace sellomar::ui {

class Sondeo {
 public:
  Sondeo(const std::function<bool()>* listo, const std::function<bool()>* interrumpir)
      : listo_(listo), interrumpir_(interrumpir) {}

  // The KyvSondeo itself; `dato` is a Sondeo. An interruption wins over
  // "ready": a run being stopped does not go on.
  static int Preguntar(void* dato);
  void* Dato() const { return const_cast<Sondeo*>(this); }
  // Whether the poll has answered KYV_INTERRUMPIDO: the window closed for the
  // run, not for the user.
  bool Interrumpio() const { return interrumpio_.load(); }

 private:
  const std::function<bool()>* listo_;
  const std::function<bool()>* interrumpir_;
  mutable std::atomic<bool> interrumpio_{false};
};

// The reader's wait (kyvEsperarLectora) with this title and text, its end
// logged under `quien`: done; interrupted (ErrCancelado marked
// ErrInterrumpido); or the user's cancel (ErrCancelado).
Resultado<> esperarEnLectora(const char* quien, const std::string& titulo, const std::string& texto,
                             const std::function<bool()>& listo,
                             const std::function<bool()>& interrumpir);

}  // namespace sellomar::ui
