# Empty compiler generated dependencies file for tarnwick-server.
# This may be replaced when dependencies are built.
