/* exit_with built for the GUI subsystem: a window-less parent that starts it
 * creates no console for it, unlike a console program. */
#include "exit_with.c"
