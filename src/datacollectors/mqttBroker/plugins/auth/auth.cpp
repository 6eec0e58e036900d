#include "datacollectors/mqttBroker/plugins/auth/auth.h"
