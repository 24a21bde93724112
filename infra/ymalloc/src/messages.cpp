/*
 * Defines the one catalogue whose address every trace call passes.
 */
#include "messages.h"

namespace ym {

const kt_catalogue kCatalogue = {"ymalloc", kMessageCount, kMessages};

}  // namespace ym
