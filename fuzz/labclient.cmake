# The lab client's decoders of the service's replies: SampleInfo, the error entities, the UUID
# text and the body's text decoding.
add_fuzz_target(labclient_fuzz fuzz_labclient)
