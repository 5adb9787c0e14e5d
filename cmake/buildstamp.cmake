# Placeholder: the build information stamp (version, commit, dates, tags) is generated here.
