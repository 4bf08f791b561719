# The .env file's line grammar: quotes, escapes and $NAME / ${NAME} expansion.
add_fuzz_target(env_fuzz fuzz_config)
