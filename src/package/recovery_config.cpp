/*
 * Returns the server address and CA file as the build defines them.
 */
#include "package/recovery_config.h"

const char* recovery_base_url() { return ZEVIREZ_RECOVERY_BASE_URL; }
const char* recovery_ca_file() { return ZEVIREZ_RECOVERY_CA_FILE; }
