// chirp: answers GET /ping with {"message":"pong"}.
#include "main/program.h"

int main() { return chirp::RunProgram(); }
