/*
 * Calls shared by the event loop and the resolver inside libutils; none of
 * them is exported.
 */
#ifndef QIRO_EVENT_LOOP_INTERNAL_H
#define QIRO_EVENT_LOOP_INTERNAL_H

#include "libutils.h"

/*
 * The resolver's handlers run on the loop thread with the loop's lock held,
 * so the one lock order is: loop lock, then resolver lock.  Resolver calls
 * made by applications take the default loop's lock first through these.
 * Returns the handler whose lock is held (null when there is no default
 * loop yet); pass it back to inet_unlock_handler.
 */
inet_handler *inet_lock_default(void);
void inet_unlock_handler(inet_handler *handler);

#endif
