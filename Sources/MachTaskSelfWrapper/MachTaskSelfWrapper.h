#pragma once
/* The calling process's own task handle, for the task-information calls in Platform/HostInfo.
   On Linux a task is named by its process id: its figures live under /proc/<id>/. Cannot fail. */

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

pid_t get_current_task_port(void);

#ifdef __cplusplus
}
#endif
