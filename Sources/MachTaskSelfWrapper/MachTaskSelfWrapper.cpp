#include "MachTaskSelfWrapper/MachTaskSelfWrapper.h"

#include <unistd.h>

extern "C" pid_t get_current_task_port(void) { return getpid(); }
