#include "platform/termination_signals.h"

namespace bridge {

// A Windows GUI program gets no console signals: it is ended from its tray
// menu, or by the session ending, which closes the main window.
void onTerminationRequest(std::function<void()>) {}

} // namespace bridge
