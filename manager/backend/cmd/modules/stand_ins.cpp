#include "manager/backend/cmd/modules/stand_ins.hpp"
