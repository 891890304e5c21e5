// A test may include any layer.
#include "app/iic_dialog.h"
