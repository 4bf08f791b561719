#!/bin/sh
# The demo's print command: renders the label PDF to a PNG in $DEMO_PNG_DIR instead of paper.
set -e
name=$(basename "$1" .pdf)
pdftoppm -png -r 150 -singlefile "$1" "$DEMO_PNG_DIR/$name"
