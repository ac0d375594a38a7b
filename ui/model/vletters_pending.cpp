// Stand-in for the letter simulation until it lands; the merge removes this file.
#include "ui/model/vengine.h"

namespace model {

void VEngine::AssignLetters() {}

}  // namespace model
