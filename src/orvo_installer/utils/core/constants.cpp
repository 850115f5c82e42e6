/*
 * Resolves the path anew at each call, so a changed root takes effect.
 */
#include "orvo_installer/utils/core/constants.hpp"

#include "orvo_installer/utils/core/host.hpp"

namespace orvo_installer::utils::core {

std::string cvb_install_path() { return host_path(CVB_INSTALL_PATH); }

}  // namespace orvo_installer::utils::core
