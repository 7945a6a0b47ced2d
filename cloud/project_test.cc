#include "cloud/project.h"
