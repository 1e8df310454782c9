#include "internal/appconfig/config.h"

namespace appconfig {

AppConfig Config;

}  // namespace appconfig
