# The .env file's line grammar: quotes, escapes and $NAME / ${NAME} expansion.
add_fuzz_target(env_fuzz config/env_file.cpp support/environment_posix.cpp ${SUPPORT_SOURCES})
