/*
 * Picks the cancellation message's language when the error object is built.
 */
#include "core/errors.h"

#include "core/l10n.h"

namespace tessora {

RecoveryError RecoveryError::cancelled() {
    return RecoveryError(Kind::cancelled, t("Operazione annullata.", "Operation cancelled."));
}

}  // namespace tessora
